// POST /api/canvas-video for the gateway flavours with bodies or generators of their own (APIMart,
// Volcano Engine Ark, the Agnes gateway, the Yuli gateway's veo 3.1 API), against fakes on
// 127.0.0.1. The gateways are recognised by their host names, which the fakes' base URLs carry
// as a path segment.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/base64.hpp"
#include "core/files.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"

namespace morvat {
namespace {

// The body is null for an empty reply and a discarded value for one that is not JSON, so a broken
// reply fails in a check and does not throw while it is parsed.
struct Reply {
  int status;
  Json body;
};

// The application is declared last and so destroyed first, while the gateway, the lock and the
// list that its clock writes to still exist.
struct VideoProviders : ::testing::Test {
  test::FakeUpstream gateway;
  std::mutex pauses_lock;
  std::vector<double> pauses;
  std::unique_ptr<test::AppFixture> f;

  // The key variables follow the entries' ids, as in API_PROVIDER_AM_KEY for "am". The clock
  // stands still at 0 and a pause is noted and returns at once, so polling takes no real time and
  // the timeout of 30 is never reached.
  void SetUp() override {
    f = std::make_unique<test::AppFixture>(test::AppFixtureOptions{
        .env = {{"API_PROVIDER_AM_KEY", "am-key"},
                {"API_PROVIDER_ARK_KEY", "ark-key"},
                {"API_PROVIDER_AG_KEY", "ag-key"},
                {"API_PROVIDER_YL_KEY", "yl-key"},
                {"PATH", "/usr/bin:/bin"},
                {"VIDEO_POLL_TIMEOUT", "30"}},
        .configure = [this](app::AppConfig& c) {
          c.wait_clock = {[] { return 0.0; },
                          [this](double s) {
                            // Pauses are noted on the thread that serves the request, while the
                            // test reads the list on its own thread.
                            std::lock_guard lock(pauses_lock);
                            pauses.push_back(s);
                          }};
        }});
    // Two entries share the protocol "openai" and differ only in the host name inside their path,
    // which is what selects their dialect. The Ark entry has the bare root, so the generator has
    // to add its whole API path.
    const Json entries = Json::array({entry("am", "apimart", gateway.url("/v1")),
                                      entry("ark", "volcengine", gateway.url("")),
                                      entry("ag", "openai", gateway.url("/agnes-ai.com/v1")),
                                      entry("yl", "openai", gateway.url("/yuli-ai.com/v1"))});
    files::write_atomic(f->user_data_dir() / "data" / "api_providers.json", entries.dump());
    std::filesystem::create_directories(f->user_data_dir() / "assets" / "output");
    // Any file name is answered with the same bytes, which stored() looks for on disk.
    gateway.get("/files/*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("MP4BYTES", "video/mp4");
    });
  }

  static Json entry(const std::string& id, const std::string& protocol, const std::string& base_url) {
    return {{"id", id}, {"name", id}, {"base_url", base_url}, {"protocol", protocol}, {"enabled", true}};
  }
  std::string video_url(const std::string& name) const { return gateway.url("/files/" + name); }

  // Writes the HTTP request by hand. Content-Length counts bytes, not characters, which matters
  // for the Chinese prompts.
  Reply post(const Json& body) {
    test::HttpConnection c(f->port());
    const std::string text = body.dump();
    c.send_raw("POST /api/canvas-video HTTP/1.1\r\nHost: " + f->host() +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
               "\r\nConnection: close\r\n\r\n" + text);
    const test::HttpReply r = c.read_reply();
    return {r.status, r.body.empty() ? Json() : Json::parse(r.body, nullptr, false)};
  }
  // Takes the method and path in one string and cuts off "GET " (4 characters) or "POST " (5). The
  // handler copies its values because it runs long after this call has returned. A second answer
  // for the same path takes the place of the first.
  void answer(const std::string& method_path, int status, std::string body, std::string type = "application/json") {
    const auto handler = [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    };
    if (method_path.starts_with("GET ")) {
      gateway.get(method_path.substr(4), handler);
    } else {
      gateway.post(method_path.substr(5), handler);
    }
  }
  // Filters by the path without its query and keeps the order in which the requests were recorded.
  std::vector<test::RecordedRequest> posts_to(const std::string& path) const {
    std::vector<test::RecordedRequest> found;
    for (auto& r : gateway.requests()) {
      if (r.method == "POST" && r.path == path) found.push_back(r);
    }
    return found;
  }
  // The target (path and query) of the last GET of `path`.
  std::string last_get(const std::string& path) const {
    // Each match overwrites the one before, so the last poll remains. Without a match the string
    // stays empty.
    std::string target;
    for (auto& r : gateway.requests()) {
      if (r.method == "GET" && r.path == path) target = r.target;
    }
    return target;
  }
  // The prefix is checked first, so the cut at 15, the length of "/assets/output/", never runs
  // past the end of a shorter string. What remains is the file name, whose content must be the
  // bytes the gateway served.
  bool stored(const Json& local) const {
    const std::string url = local.get<std::string>();
    return url.starts_with("/assets/output/VID-") &&
           files::read(f->user_data_dir() / "assets" / "output" / url.substr(15)) == std::string("MP4BYTES");
  }
};

TEST_F(VideoProviders, ApimartBodyTaskAndRefusals) {
  answer("POST /v1/videos/generations", 200, R"({"code": 200, "data": [{"task_id": "task_am1"}]})");
  answer("GET /v1/tasks/task_am1", 200,
         R"({"data": {"status": "completed", "result": {"videos": [{"url": [")" + video_url("am.mp4") + R"("]}]}}})");
  // The request differs from what is sent in several ways: the prompt is trimmed, 12 seconds
  // become 10, and the image goes out as a bare URL without its role. Seed 0 must be sent as a
  // real value, not dropped as if it were missing.
  Reply r = post({{"prompt", " 沙发 "}, {"provider_id", "am"}, {"model", "doubao-seedance-2.0"}, {"duration", 12},
                  {"images", {{{"url", "https://img.example/a.png"}, {"role", "first_frame"}}}}, {"seed", 0}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto sent = posts_to("/v1/videos/generations");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].body),
            Json({{"prompt", "沙发"}, {"model", "doubao-seedance-2.0"}, {"duration", 10}, {"size", "16:9"},
                  {"resolution", "720p"}, {"image_urls", {"https://img.example/a.png"}}, {"seed", 0}}));
  EXPECT_EQ(last_get("/v1/tasks/task_am1"), "/v1/tasks/task_am1?language=zh");
  EXPECT_EQ(r.body["task_id"], "task_am1");
  ASSERT_EQ(r.body["videos"].size(), 1u);
  EXPECT_TRUE(stored(r.body["videos"][0])) << r.body;

  // A stored video without a public address: refused before anything is sent.
  files::write_atomic(f->user_data_dir() / "assets" / "output" / "ref.mp4", "MP4");
  // Forgets the requests of the first half, so that the count of 0 speaks for this refusal alone.
  gateway.clear_requests();
  r = post({{"prompt", "p"}, {"provider_id", "am"}, {"videos", {"/assets/output/ref.mp4"}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body["detail"].get<std::string>().starts_with(
      "输入视频无法转换为 APIMart 支持的格式：/assets/output/ref.mp4\n原因：这是本地画布文件"))
      << r.body;
  EXPECT_EQ(gateway.request_count(), 0u);
}

TEST_F(VideoProviders, ArkContentListAndAudioWindow) {
  answer("POST /api/v3/contents/generations/tasks", 200, R"({"id": "cgt-1"})");
  answer("GET /api/v3/contents/generations/tasks/cgt-1", 200,
         R"({"status": "succeeded", "content": {"video_url": ")" + video_url("ark.mp4") + R"("}})");
  Reply r = post({{"prompt", "椅子"},
                  {"provider_id", "ark"},
                  {"model", ""},
                  {"aspect_ratio", "9:16"},
                  {"images", {{{"url", "https://img.example/a.png"}, {"role", "last_frame"}},
                              {{"url", "https://img.example/b.png"}}}},
                  {"videos", {"asset://asset-9"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto sent = posts_to("/api/v3/contents/generations/tasks");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer ark-key");
  const Json body = json::parse(sent[0].body);
  EXPECT_EQ(body["model"], "doubao-seedance-2-0-fast-260128");
  EXPECT_EQ(body["ratio"], "9:16");
  // The order counts as well: the text, then the images as they were given, then the videos.
  EXPECT_EQ(body["content"],
            Json::array({{{"type", "text"}, {"text", "椅子"}},
                         {{"type", "image_url"}, {"image_url", {{"url", "https://img.example/a.png"}}}, {"role", "last_frame"}},
                         {{"type", "image_url"}, {"image_url", {{"url", "https://img.example/b.png"}}}, {"role", "first_frame"}},
                         {{"type", "video_url"}, {"video_url", {{"url", "asset://asset-9"}}}, {"role", "reference_video"}}}));
  EXPECT_TRUE(stored(r.body["videos"][0])) << r.body;

  // 1.79 s of reference audio: refused before anything is sent.
  std::string wav = "RIFF";
  // Writes a number with its lowest byte first, as RIFF files need it: 14320 is 0x37F0 and becomes
  // F0 37 00 00.
  const auto put32 = [&wav](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) wav.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put32(36 + 14320);
  wav += "WAVEfmt ";
  put32(16);
  // The length is given because the literal contains zero bytes, and without it the string would
  // end at the first one.
  wav += std::string("\x01\x00\x01\x00", 4);
  put32(8000);
  put32(8000);
  wav += std::string("\x01\x00\x08\x00", 4);
  wav += "data";
  // The sample data is 14320 bytes at 8000 bytes a second, which is 1.79 seconds and so just below
  // the limit of 1.8.
  put32(14320);
  wav.append(14320, static_cast<char>(0x80));
  files::write_atomic(f->user_data_dir() / "assets" / "output" / "short.wav", wav);
  gateway.clear_requests();
  r = post({{"prompt", "p"}, {"provider_id", "ark"}, {"audios", {"/assets/output/short.wav"}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["detail"], "参考音频时长 1.79 秒超出范围：方舟 Seedance 参考音频要求在 1.8 ~ 15.2 秒之间，请裁剪后再插入。");
  EXPECT_EQ(gateway.request_count(), 0u);
}

TEST_F(VideoProviders, AgnesGatewayByHostAndByModel) {
  // The id contains a space on purpose: it must be encoded in the poll's query, yet come back
  // unchanged in the reply.
  answer("POST /agnes-ai.com/v1/videos", 200, R"({"video_id": "vid 7"})");
  answer("GET /agnes-ai.com/agnesapi", 200,
         R"({"data": {"status": "SUCCESS", "video_url": ")" + video_url("ag.mp4") + R"("}})");
  // 21:9 at 480p becomes 800 by 336. A duration of 0 still yields 121 frames, and seed 0 is sent.
  Reply r = post({{"prompt", "灯"}, {"provider_id", "ag"}, {"model", "agnes-video-v2.0"}, {"aspect_ratio", "21:9"},
                  {"resolution", "480p"}, {"duration", 0}, {"seed", 0}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json sent = json::parse(posts_to("/agnes-ai.com/v1/videos").at(0).body);
  EXPECT_EQ(sent["width"], 800);
  EXPECT_EQ(sent["height"], 336);
  EXPECT_EQ(sent["num_frames"], 121);
  EXPECT_EQ(sent["seed"], 0);
  // The poll leaves the /v1 of the base URL behind and goes to /agnesapi beside it.
  EXPECT_EQ(last_get("/agnes-ai.com/agnesapi"), "/agnes-ai.com/agnesapi?video_id=vid+7&model_name=agnes-video-v2.0");
  EXPECT_EQ(r.body["video_id"], "vid 7");
  EXPECT_EQ(r.body["task_id"], "vid 7");
  EXPECT_TRUE(stored(r.body["videos"][0])) << r.body;
  {
    // The block frees the lock before the next request, whose pauses would need it. The single
    // entry of 5 means that one pause came before the one poll.
    std::lock_guard lock(pauses_lock);
    EXPECT_EQ(pauses, std::vector<double>{5});
  }

  // Any entry takes the Agnes dialect for an "agnes-video-" model; the gateway's refusal keeps
  // its status.
  answer("POST /v1/videos", 401, R"({"error": "bad key"})");
  // This entry has the protocol "apimart", but the model's prefix decides, so the request goes to
  // /v1/videos and not to /v1/videos/generations.
  r = post({{"prompt", "灯"}, {"provider_id", "am"}, {"model", "agnes-video-v1"}});
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_EQ(r.body["detail"], R"(Agnes 视频接口错误：{"error": "bad key"})");
}

TEST_F(VideoProviders, YuliVeoMultipart) {
  // The answer already holds the video's address, so no poll has to be scripted.
  answer("POST /yuli-ai.com/v1/videos", 200, R"({"id": "yv-1", "video_url": ")" + video_url("yl.mp4") + R"("})");
  // The target of the redirect does exist under /files. If the redirect were followed, there would
  // be bytes to send, so a missing part proves that it was not.
  gateway.get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/files/x.png"); });
  // The model's name is rewritten for this API, "veo3.1-fast" to "veo_3_1-fast". The data URL is
  // decoded into a file part whose name takes its extension from the media type, and the flag
  // travels as text.
  Reply r = post({{"prompt", "桌子"},
                  {"provider_id", "yl"},
                  {"model", "veo3.1-fast"},
                  {"watermark", true},
                  {"images", {{{"url", "data:image/jpeg;base64," + base64::encode("JPG")}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto sent = posts_to("/yuli-ai.com/v1/videos").at(0);
  EXPECT_EQ(sent.part("model")->content, "veo_3_1-fast");
  EXPECT_EQ(sent.part("watermark")->content, "true");
  EXPECT_EQ(sent.part("input_reference")->filename, "input_reference.jpeg");
  EXPECT_EQ(sent.part("input_reference")->content_type, "image/jpeg");
  EXPECT_EQ(r.body["task_id"], "yv-1");
  EXPECT_TRUE(stored(r.body["videos"][0])) << r.body;

  // A reference that redirects is not sent.
  gateway.clear_requests();
  // Losing the reference does not fail the request: the video is still made, from the prompt
  // alone.
  r = post({{"prompt", "桌子"}, {"provider_id", "yl"}, {"model", "veo3.1"}, {"images", {{{"url", gateway.url("/moved")}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  sent = posts_to("/yuli-ai.com/v1/videos").at(0);
  EXPECT_EQ(sent.part("input_reference"), nullptr);
  EXPECT_EQ(sent.part("model")->content, "veo_3_1");

  // Status 200 does not make a web page a usable answer. The reply is 502, and its text quotes the
  // status and the page.
  answer("POST /yuli-ai.com/v1/videos", 200, "<html><body>gateway</body></html>", "text/html");
  r = post({{"prompt", "桌子"}, {"provider_id", "yl"}, {"model", "veo3.1"}});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["detail"], "玉玉API 视频接口返回非 JSON 响应（状态 200）：<html><body>gateway</body></html>");
}

}  // namespace
}  // namespace morvat
