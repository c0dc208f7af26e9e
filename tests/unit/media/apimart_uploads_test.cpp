// Uploads to the APIMart gateway against fake gateways on 127.0.0.1: the retrying transport, the
// image uploader's answers and failures, the video and audio uploaders' endpoint order.
#include "media/apimart_uploads.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <optional>
#include <thread>

#include "core/base64.hpp"
#include "core/config.hpp"
#include "core/files.hpp"
#include "http/upstream_failure.hpp"
#include "media/image.hpp"
#include "support/fake_upstream.hpp"
#include "support/raw_listeners.hpp"
#include "support/temp_dir.hpp"

namespace morvat::media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Its last four characters reappear in the masked error text that the image test expects.
constexpr const char* kKey = "sk-apimart-0123456789";

// Sets up a fake gateway, a config holding the test key, and a temporary program and user folder.
// Uploads go through call(), whose hooks record console lines and pauses in the fixture, so tests
// can check both what the gateway received and what happened around it. Lines and requests add up
// over a test until they are cleared.
struct Gateway : ::testing::Test {
  test::FakeUpstream fake;
  test::TempDir dir;
  std::unique_ptr<Config> config;
  http::Client client;
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::chrono::milliseconds> pauses;
  // Optional hook run inside a pause, letting a test change the network between two attempts.
  std::function<void()> on_pause;
  Json provider;

  void SetUp() override { start(); }
  void start(Environment::Variables vars = {}) {
    vars.emplace("API_PROVIDER_APIMART_KEY", kKey);
    config = std::make_unique<Config>(Locations::under(dir / "program", dir / "user"), Environment(std::move(vars)));
    fs::create_directories(config->locations().output_output_dir);
    // The base URL ends in a slash on purpose: requests must still arrive at /v1/uploads/...,
    // without a doubled slash.
    provider = Json{{"id", "apimart"}, {"name", "APIMart"}, {"base_url", fake.url("/v1/")}, {"protocol", "apimart"}};
  }
  // Builds the context handed to an uploader. Its lambdas capture the fixture, so it must not
  // outlive the test, and config must have been set by start. Tests make a new one for each
  // upload, also after changing the environment.
  CloudCall call() {
    return CloudCall{.config = *config,
                     .client = client,
                     .console = [this](std::string_view line) {
                       std::lock_guard guard(mutex);
                       lines.emplace_back(line);
                     },
                     .pause = [this](std::chrono::milliseconds d) {
                       // Only notes the length and returns at once, so the retry tests don't
                       // really wait. After the answer true the transport goes on to its next
                       // attempt.
                       pauses.push_back(d);
                       if (on_pause) on_pause();
                       return true;
                     }};
  }
  // Stores a file in the folder that references of the form /assets/output/<name> point to.
  void put(const std::string& name, std::string_view data) {
    files::write_atomic(config->locations().output_output_dir / name, data);
  }
  // Registers a fixed answer for a path; a later call for the same path takes over. Status and
  // body are captured by value because the handler runs long after this method has returned.
  void answer(const std::string& path, int status, std::string body) {
    fake.post(path, [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
};

// ---- transport ------------------------------------------------------------------------------------

TEST_F(Gateway, AnAnswerOfAnyStatusEndsTheUploadAtOnce) {
  answer("/up", 500, "busy");
  const FileTuple file{"a.png", "PNGDATA", "image/png"};
  const auto reply = apimart_upload_post(call(), fake.url("/up"), {{"Authorization", "Bearer k"}}, file);
  // A 500 is still an answer, so it is returned as a reply rather than thrown. Only a failure of
  // the transport leads to another attempt, hence one request and no pause.
  EXPECT_EQ(reply.status, 500);
  ASSERT_EQ(fake.request_count(), 1u);
  const auto sent = fake.last();
  ASSERT_EQ(sent.parts.size(), 1u);
  EXPECT_EQ(sent.parts[0].name, "file");
  EXPECT_EQ(sent.parts[0].filename, "a.png");
  EXPECT_EQ(sent.parts[0].content_type, "image/png");
  EXPECT_EQ(sent.parts[0].content, "PNGDATA");
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(pauses.empty());
}

TEST_F(Gateway, ARefusedFirstAttemptIsRetriedOnAFreshConnection) {
  // Attempt 1 meets a closed port; during the pause a server takes that port over and answers
  // attempt 2 with a redirect to another host, which attempt 2 follows without the key.
  auto closed = std::make_unique<test::ClosedPort>();
  // The number has to be read now, as the object is destroyed during the pause.
  const int port = closed->port();
  test::FakeUpstream other;
  other.post("/landed", [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_content("{}", "application/json");
  });
  httplib::Server live;
  live.Post("/up", [&](const httplib::Request&, httplib::Response& res) {
    // 307 keeps the method and the body, so the file part must arrive at the second server as
    // well. A 302 would let a client switch to GET.
    res.status = 307;
    res.set_header("Location", other.url("/landed", "localhost"));
  });
  std::thread serving;
  on_pause = [&] {
    // A second pause must not start the server again: assigning to a thread that is still joinable
    // ends the program.
    if (serving.joinable()) return;
    // Frees the port; the bind on the next line needs it.
    closed.reset();
    ASSERT_TRUE(live.bind_to_port("127.0.0.1", port));
    // The thread starts serving, and the loop below waits until it does, so that attempt 2 can't
    // come too early.
    serving = std::thread([&] { live.listen_after_bind(); });
    while (!live.is_running()) std::this_thread::sleep_for(5ms);
  };
  const FileTuple file{"a.png", "PNGDATA", "image/png"};
  const auto reply = apimart_upload_post(call(), "http://127.0.0.1:" + std::to_string(port) + "/up",
                                         {{"Authorization", std::string("Bearer ") + kKey}}, file);
  // Stop has to come before join, because listen_after_bind returns only once the server is
  // stopped.
  live.stop();
  serving.join();
  EXPECT_EQ(reply.status, 201);
  // One pause means one retry: attempt 2 already got its answer.
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{600ms}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("APIMart 上传遇到瞬时 TLS 错误，换新连接重试（第 1 次）：")) << lines[0];
  ASSERT_EQ(other.request_count(), 1u);
  EXPECT_FALSE(other.last().has_header("Authorization"));
  EXPECT_EQ(other.last().part("file")->content, "PNGDATA");
}

TEST_F(Gateway, ThreeTransientFailuresGiveTwoLinesAndTheLastFailure) {
  test::HangUpServer hang;
  const FileTuple file{"a.png", "PNGDATA", "image/png"};
  EXPECT_THROW(apimart_upload_post(call(), hang.url("/up"), {}, file), http::ClientError);
  EXPECT_EQ(hang.request_count(), 3);
  // Three attempts have two gaps, the second twice as long as the first. No pause follows the last
  // attempt; its failure is thrown.
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{600ms, 1200ms}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("（第 2 次）："), std::string::npos);
  // A failure that is no transport failure is not retried.
  lines.clear();
  EXPECT_THROW(apimart_upload_post(call(), "ftp://127.0.0.1/up", {}, file), std::exception);
  EXPECT_TRUE(lines.empty());
}

// ---- images ---------------------------------------------------------------------------------------

TEST_F(Gateway, ImageReferencesThatNeedNoUpload) {
  put("big.png", "p");
  struct Case {
    const char* ref;
    std::string want;
  };
  const std::string unsupported = "ERR:不支持的图片来源（仅支持 http/https/asset/data 或本地 /output/ /assets/ 路径）";
  const Case cases[] = {
      {"  https://x.example/a.png  ", "https://x.example/a.png"},
      {"asset://abc", "asset://abc"},
      {"HTTPS://x.example/a.png", unsupported},
      {"C:\\pics\\a.png", unsupported},
      {"file:///tmp/a.png", unsupported},
      {"blob:http://x/1", unsupported},
      {"", "ERR:空地址"},
      {"data:image/png,AAAA", "ERR:不支持的 data URL（缺少 base64 段）"},
      {"data:image/png;BASE64,AAAA", "ERR:不支持的 data URL（缺少 base64 段）"},
      {"/assets/output/gone.png", "ERR:本地文件不存在或已被删除"},
  };
  for (const auto& c : cases) EXPECT_EQ(upload_image_for_apimart(call(), provider, c.ref), c.want) << c.ref;
  // Of all these refusals only the missing local file writes a console line.
  EXPECT_EQ(lines, (std::vector<std::string>{"APIMart 上传跳过：本地文件不存在 /assets/output/gone.png"}));
  // With a public address a local file is handed out by URL, however large.
  config->env().set("PUBLIC_BASE_URL", "https://tunnel.example");
  EXPECT_EQ(upload_image_for_apimart(call(), provider, "/assets/output/big.png"),
            "https://tunnel.example/assets/output/big.png");
  // Counts for the whole test: neither the table nor the public address sent anything.
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(Gateway, ImageUploadsAndTheirAnswers) {
  const std::string png = encode_png(make_image("RGB", 4, 4, 9));
  const std::string data_url = "data:image/png;base64," + base64::encode(png);
  put("pic.png", png);
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // Long enough to show the cut at kOutsideQuoteChars.
  const std::string long_body(800, 'e');
  const Case cases[] = {
      {201, R"({"data":{"url":"https://cdn.example/u.png"}})", "https://cdn.example/u.png"},
      {200, R"({"id":"f123"})", "asset://f123"},
      {200, R"({"ok":true})", "ERR:APIMart 上传响应未包含可用 URL"},
      // The detail quotes the head of what the gateway said, as every outside failure does.
      {413, long_body, "ERR:APIMart upload failed (413): " + long_body.substr(0, http::kOutsideQuoteChars)},
      // The gateway echoing the key sent never shows it.
      {401, std::string("bad key ") + kKey, "ERR:APIMart upload failed (401): bad key ••••••••6789"},
  };
  for (const auto& c : cases) {
    answer("/v1/uploads/images", c.status, c.body);
    EXPECT_EQ(upload_image_for_apimart(call(), provider, data_url), c.want) << c.body;
    EXPECT_EQ(upload_image_for_apimart(call(), provider, "/assets/output/pic.png"), c.want) << c.body;
  }
  const auto sent = fake.requests();
  // Five cases with two uploads each. Even indexes are data URLs, odd ones local files.
  ASSERT_EQ(sent.size(), 10u);
  EXPECT_EQ(sent[0].path, "/v1/uploads/images");
  EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + kKey);
  // A JSON content type would keep the gateway from reading the multipart body. The check passes
  // when the header is absent or has another value.
  EXPECT_FALSE(sent[0].has_header("Content-Type") && sent[0].header("Content-Type") == "application/json");
  // A data URL carries no file name, so one is made up from the type; a local file keeps its own.
  EXPECT_EQ(sent[0].part("file")->filename, "canvas_image.png");
  EXPECT_EQ(sent[0].part("file")->content, png);
  EXPECT_EQ(sent[1].part("file")->filename, "pic.png");
  // Console: one line per failed answer, in the case's words.
  EXPECT_TRUE(lines[0].starts_with("APIMart 上传 data URL 返回中未找到可用 asset/url: ")) << lines[0];
  // The first two cases succeed silently, so indexes 0 and 1 belong to the third case, data URL
  // then file, and index 2 to the data URL of the 413 case.
  EXPECT_TRUE(lines[1].starts_with("APIMart 文件上传返回中未找到可用 asset/url: ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("APIMart 上传 data URL 失败 (413): ")) << lines[2];

  // A data URL without a type is re-encoded as JPEG; a body that is no JSON is a value failure.
  answer("/v1/uploads/images", 200, "<html>");
  const std::string answer_text = upload_image_for_apimart(call(), provider, "data:;base64," + base64::encode(png));
  EXPECT_TRUE(answer_text.starts_with("ERR:")) << answer_text;
  // The prefix 上传异常 is kept for failures such as the missing key below; an answer that can't be
  // parsed must not carry it.
  EXPECT_FALSE(answer_text.starts_with("ERR:上传异常")) << answer_text;
  EXPECT_EQ(fake.last().part("file")->filename, "canvas_image.jpg");
  EXPECT_EQ(fake.last().part("file")->content_type, "image/jpeg");
  // Three characters without "=" don't fill a base64 group of four.
  EXPECT_EQ(upload_image_for_apimart(call(), provider, "data:image/png;base64,QUJ"), "ERR:Incorrect padding");
  // No key: the failure of the headers, counted as an exception.
  config->env().set("API_PROVIDER_APIMART_KEY", "");
  EXPECT_EQ(upload_image_for_apimart(call(), provider, data_url),
            "ERR:上传异常 400: 未配置 APIMart 的 API Key，请在 API 平台管理中填写。");
}

// ---- video and audio ------------------------------------------------------------------------------

TEST_F(Gateway, VideoUploadsOnlyWhenAskedAndTriesTheEndpointsInOrder) {
  put("clip.mp4", "MP4BYTES");
  put("song.mp3", "MP3");
  // Expected for a local clip when there is no public address and uploading has not been switched
  // on: advice instead of an attempt.
  const std::string local_text =
      "ERR:这是本地画布文件，APIMart 无法访问 127.0.0.1/局域网路径；请在 API/.env 配置 PUBLIC_MEDIA_BASE_URL 或 "
      "PUBLIC_BASE_URL 为可公网访问的媒体地址（例如内网穿透 HTTPS 地址），或改用公网 http/https 视频 URL、审核后的 asset:// 地址。";
  struct Case {
    const char* ref;
    std::string want;
  };
  // song.mp3 does exist, so its row fails on the file type, while gone.mp4 fails on existence.
  const Case cases[] = {
      {" https://x.example/v.mp4 ", "https://x.example/v.mp4"},
      {"asset://v1", "asset://v1"},
      {"HTTPS://x.example/v.mp4", "ERR:APIMart 的 video_urls 只支持公网 http/https URL 或 asset:// 私域素材 URL。"},
      {"data:video/mp4;base64,AAAA",
       "ERR:APIMart 的 video_urls 不支持 data/blob/file 地址；请改用公网 http/https 视频 URL，或审核后的 asset:// 地址。"},
      {"/assets/output/gone.mp4", "ERR:本地视频不存在或已被删除"},
      {"/assets/output/song.mp3", "ERR:参考视频不是可识别的视频文件"},
      {"/assets/output/clip.mp4", local_text},
  };
  for (const auto& c : cases) EXPECT_EQ(upload_video_for_apimart(call(), provider, c.ref), c.want) << c.ref;
  EXPECT_EQ(fake.request_count(), 0u);

  // The switch tolerates blanks and capitals. It stays on for the rest of the test.
  config->env().set("APIMART_TRY_VIDEO_UPLOAD", " YES ");
  // The 404 from the first endpoint sends the uploader on to the second. Its success ends the
  // search, so the third is not asked and two requests are seen.
  answer("/v1/uploads/videos", 404, "no such route");
  answer("/v1/uploads/files", 200, R"({"data":{"url":"https://cdn.example/v.mp4"}})");
  EXPECT_EQ(upload_video_for_apimart(call(), provider, "/assets/output/clip.mp4"), "https://cdn.example/v.mp4");
  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].path, "/v1/uploads/files");
  EXPECT_EQ(sent[1].part("file")->filename, "clip.mp4");
  EXPECT_EQ(sent[1].part("file")->content_type, "video/mp4");
  EXPECT_EQ(sent[1].part("file")->content, "MP4BYTES");
  EXPECT_EQ(lines, (std::vector<std::string>{"APIMart 视频上传失败 /v1/uploads/videos 返回 404: no such route"}));

  // Every endpoint failing: only the last one's failure is quoted; a body that is no JSON is an
  // exception of its endpoint and the next one is tried.
  fake.clear_requests();
  // Replaces the good answer from above, while the 404 for videos remains. Now videos, files and
  // images fail in that order.
  answer("/v1/uploads/files", 200, "not json");
  answer("/v1/uploads/images", 404, std::string(300, 'z'));
  // The quote is cut to 200 of the 300 characters, and the two earlier failures don't appear in
  // it.
  EXPECT_EQ(upload_video_for_apimart(call(), provider, "/assets/output/clip.mp4"),
            "ERR:APIMart 未提供可用的视频文件上传入口（/v1/uploads/images 返回 404: " + std::string(200, 'z') +
                "）。请配置 PUBLIC_BASE_URL，或使用公网 http/https / asset:// 视频地址。");
  EXPECT_EQ(fake.request_count(), 3u);
  // Index 0 is left from the first upload and index 1 is the 404 of this one, so the unreadable
  // answer from files is at index 2.
  EXPECT_NE(lines[2].find("APIMart 视频上传异常: /v1/uploads/files 异常："), std::string::npos) << lines[2];
}

TEST_F(Gateway, AudioFromDataUrlsAndLocalFiles) {
  put("voice.wav", "WAVE");
  put("clip.mp4", "MP4");
  answer("/v1/uploads/audios", 201, R"({"id":"a7"})");
  // An empty filename marks a case that must be refused before anything is sent; the other fields
  // then go unused.
  struct Case {
    std::string ref;
    std::string want;
    std::string filename, type, content;
  };
  // Without a type the audio counts as audio/mpeg and gets the ending .mp3. A local file takes its
  // type from its name: voice.wav holds only the text WAVE.
  const Case cases[] = {
      {"data:audio/wav;base64," + base64::encode("RIFF"), "asset://a7", "canvas_audio.wav", "audio/wav", "RIFF"},
      {"data:;base64," + base64::encode("ID3"), "asset://a7", "canvas_audio.mp3", "audio/mpeg", "ID3"},
      {"/assets/output/voice.wav", "asset://a7", "voice.wav", "audio/wav", "WAVE"},
      {"data:audio/wav,RIFF", "ERR:不支持的 data URL（缺少 base64 段）", "", "", ""},
      {"data:audio/wav;base64,QUJ", "ERR:音频 data URL 解码失败：Incorrect padding", "", "", ""},
      {"/assets/output/clip.mp4", "ERR:参考音频不是可识别的音频文件", "", "", ""},
      {"/assets/output/gone.wav", "ERR:本地音频不存在或已被删除", "", "", ""},
  };
  for (const auto& c : cases) {
    // Drops the recorded requests but not the registered answer, so each case counts from zero and
    // still gets a7.
    fake.clear_requests();
    EXPECT_EQ(upload_audio_for_apimart(call(), provider, c.ref), c.want) << c.ref;
    if (c.filename.empty()) {
      EXPECT_EQ(fake.request_count(), 0u) << c.ref;
      continue;
    }
    ASSERT_EQ(fake.request_count(), 1u) << c.ref;
    // Kept in a local variable so that the pointer to its part stays valid through the checks.
    const auto last = fake.last();
    const auto* part = last.part("file");
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->filename, c.filename);
    EXPECT_EQ(part->content_type, c.type);
    EXPECT_EQ(part->content, c.content);
  }
  EXPECT_TRUE(lines.empty());  // the audio uploader writes nothing
  // The dispatch by kind: exactly "video" and "audio"; "Video" is an image.
  EXPECT_EQ(upload_media_for_apimart(call(), provider, "/assets/output/voice.wav", "audio"), "asset://a7");
  // The same broken reference goes to both kinds, since the wording of the error shows which
  // uploader took it.
  EXPECT_EQ(upload_media_for_apimart(call(), provider, "data:x", "Video"), "ERR:不支持的 data URL（缺少 base64 段）");
  EXPECT_EQ(upload_media_for_apimart(call(), provider, "data:x", "video"),
            "ERR:APIMart 的 video_urls 不支持 data/blob/file 地址；请改用公网 http/https 视频 URL，或审核后的 asset:// 地址。");
}

}  // namespace
}  // namespace morvat::media
