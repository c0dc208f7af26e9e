// The Volcano Engine Ark video body: the Seedance 2.0 value rules, content roles, frame roles of
// the images, video references (stored clips as frames, private assets, unusable texts), the
// reference audio length window measured by ffprobe, and the trusted-asset prompt line.
#include "generation/video_ark.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/config.hpp"
#include "core/error.hpp"
#include "http/client.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace morvat::generation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A mono 8 kHz 8-bit WAV of `samples` samples (silence): its length is samples / 8000 seconds.
std::string wav_of(std::uint32_t samples) {
  std::string out = "RIFF";
  const auto put32 = [&out](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const auto put16 = [&out](std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
  };
  put32(36 + samples);
  out += "WAVEfmt ";
  put32(16);
  put16(1);
  put16(1);
  put32(8000);
  put32(8000);
  put16(1);
  put16(8);
  out += "data";
  put32(samples);
  out.append(samples, static_cast<char>(0x80));
  return out;
}

models::AIReference ref(std::string url, std::string role = "") {
  models::AIReference r;
  r.url = std::move(url);
  r.role = std::move(role);
  return r;
}

struct ArkBody : ::testing::Test {
  test::TempDir dir;
  std::unique_ptr<Config> config;
  http::Client client;
  std::vector<std::string> lines;
  std::unique_ptr<media::CloudCall> call;

  void SetUp() override {
    config = std::make_unique<Config>(Locations::under(dir / "program", dir / "user"),
                                      Environment(Environment::Variables{{"PATH", "/usr/bin:/bin"}}));
    fs::create_directories(config->locations().output_output_dir);
    call = std::make_unique<media::CloudCall>(media::CloudCall{
        .config = *config, .client = client, .console = [this](std::string_view l) { lines.emplace_back(l); }});
  }
  static models::CanvasVideoRequest request(std::string prompt = "a chair turning") {
    models::CanvasVideoRequest r;
    r.prompt = std::move(prompt);
    r.model = "doubao-seedance-2-0-fast-260128";
    r.aspect_ratio = "";
    return r;
  }
  Json build(const models::CanvasVideoRequest& r) {
    return build_volcengine_video_body(r, ArkBodyDeps{*call, media::FrameOptions(http::UrlGuard{}), {.env = config->env().envp()}});
  }
  // Roles of the image items after the text item, in order.
  static std::vector<std::string> image_roles(const Json& body) {
    std::vector<std::string> roles;
    for (const Json& item : body["content"]) {
      if (item["type"] == "image_url") roles.push_back(item["role"]);
    }
    return roles;
  }
};

TEST(ArkRules, SeedanceDurationsResolutionsAndRoles) {
  const std::string s2 = "doubao-seedance-2-0-fast-260128";
  EXPECT_TRUE(is_volcengine_seedance2_model("Doubao_Seedance_2.0_Pro"));
  EXPECT_TRUE(is_volcengine_seedance2_model(" doubao-seedance-2.0 "));
  EXPECT_FALSE(is_volcengine_seedance2_model("seedance-1-0-pro"));

  const std::vector<std::tuple<Json, std::string, std::int64_t>> durations = {
      {12, s2, 10}, {13, s2, 15}, {5, s2, 4}, {7, s2, 6}, {9, s2, 8}, {100, s2, 15}, {"x", s2, 4},
      {0, "other", 1}, {90, "other", 60}, {"abc", "other", 5}, {7.9, "other", 7}, {" 12 ", "other", 12}};
  for (const auto& [value, model, want] : durations) {
    EXPECT_EQ(volcengine_video_duration(value, model), want) << value.dump() << " " << model;
  }

  const std::vector<std::tuple<std::string, std::string, std::string>> resolutions = {
      {"1080", s2, "720p"}, {"1080", "other", "1080p"}, {"auto", s2, "720p"}, {"auto", "other", ""},
      {"4k", "other", ""},  {" 480P ", s2, "480p"},     {"", s2, "720p"},     {"720", "other", "720p"}};
  for (const auto& [value, model, want] : resolutions) {
    EXPECT_EQ(volcengine_video_resolution(Json(value), model), want) << value << " " << model;
  }

  EXPECT_EQ(volcengine_content_role(Json("Identity_Reference_Image")), "reference_image");
  EXPECT_EQ(volcengine_content_role(Json(" LAST_FRAME ")), "last_frame");
  EXPECT_EQ(volcengine_content_role(Json("image")), "image");
  EXPECT_EQ(volcengine_content_role(Json("pose")), std::nullopt);
  EXPECT_EQ(volcengine_content_role(Json(""), "audio"), "reference_audio");
  EXPECT_EQ(volcengine_content_role(Json("video"), "video"), "reference_video");
  EXPECT_EQ(volcengine_content_role(Json("character_reference_image"), "audio"), "reference_audio");
}

TEST_F(ArkBody, KeysInOrderAndFlagsOnlyWhenSet) {
  models::CanvasVideoRequest r = request();
  r.duration = 12;
  r.aspect_ratio = "9:16";
  r.resolution = "1080p";
  r.watermark = true;
  r.camerafixed = true;
  r.return_last_frame = true;
  r.seed = 0;
  const Json body = build(r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "content", "duration", "ratio", "resolution", "watermark",
                                            "camerafixed", "seed"}));
  EXPECT_EQ(body["duration"], 10);
  EXPECT_EQ(body["resolution"], "720p");
  EXPECT_EQ(body["seed"], 0);
  EXPECT_EQ(body["content"], Json::array({{{"type", "text"}, {"text", "a chair turning"}}}));

  r = request();
  r.model = "";
  EXPECT_EQ(build(r)["model"], "doubao-seedance-2-0-fast-260128");
}

TEST_F(ArkBody, FrameRolesOfImages) {
  struct Case {
    std::vector<models::AIReference> images;
    bool multimodal;
    std::vector<std::string> roles;
  };
  const std::vector<Case> cases = {
      {{ref("https://h/a.png"), ref("https://h/b.png"), ref("https://h/c.png")}, false, {"first_frame"}},
      {{ref("https://h/a.png"), ref("https://h/b.png"), ref("https://h/c.png")},
       true,
       {"reference_image", "reference_image", "reference_image"}},
      {{ref("https://h/a.png", "first_frame"), ref("https://h/b.png", "first_frame")}, false, {"first_frame"}},
      {{ref("https://h/a.png", "last_frame"), ref("https://h/b.png")}, false, {"last_frame", "first_frame"}},
      {{ref(""), ref("https://h/b.png", "character_reference_image")}, false, {"reference_image"}},
  };
  for (const Case& c : cases) {
    models::CanvasVideoRequest r = request();
    r.images = c.images;
    r.multimodal = c.multimodal;
    EXPECT_EQ(image_roles(build(r)), c.roles) << c.images.size() << " images, multimodal " << c.multimodal;
  }
}

TEST_F(ArkBody, CharacterSheetAddsTheIdentityLock) {
  models::CanvasVideoRequest r = request();
  r.images = {ref("", "identity_reference_image")};
  EXPECT_EQ(build(r)["content"][0]["text"], "a chair turning\n" + std::string(CHARACTER_IDENTITY_LOCK_TEXT));
  r.prompt = "";
  EXPECT_EQ(build(r)["content"][0]["text"], std::string(CHARACTER_IDENTITY_LOCK_TEXT));
}

TEST_F(ArkBody, VideoReferences) {
  platform::ProcessOptions run;
  const fs::path clip = config->locations().output_output_dir / "clip.mp4";
  run.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=2:size=64x48:rate=2",
              "-pix_fmt", "yuv420p", clip.string()};
  run.timeout = 60s;
  ASSERT_TRUE(platform::run_process(run).ok());

  models::CanvasVideoRequest r = request();
  r.images = {ref("https://h/pic?id=1")};
  // An image already placed, a private asset, a stored clip; a fourth entry is never looked at.
  r.videos = {"https://h/pic?id=1", "asset://asset-1", "/assets/output/clip.mp4", "asset://asset-4"};
  r.multimodal = true;
  r.trusted_asset = true;
  Json body = build(r);
  const Json& content = body["content"];
  ASSERT_EQ(content.size(), 1u + 2u + 1u + 2u) << testing::PrintToString(lines);
  EXPECT_EQ(content[1]["image_url"]["url"], "https://h/pic?id=1");
  EXPECT_EQ(content[2], Json({{"type", "image_url"}, {"image_url", {{"url", "https://h/pic?id=1"}}}, {"role", "reference_image"}}));
  EXPECT_EQ(content[3], Json({{"type", "video_url"}, {"video_url", {{"url", "asset://asset-1"}}}, {"role", "reference_video"}}));
  for (std::size_t i = 4; i < 6; ++i) {
    EXPECT_EQ(content[i]["role"], "reference_image");
    EXPECT_TRUE(content[i]["image_url"]["url"].get<std::string>().starts_with("data:image/jpeg;base64,"));
  }
  EXPECT_EQ(content[0]["text"], "a chair turning\n参考素材：图片1，视频1、视频2。");

  // An image file named as a video becomes the first frame; a path and a concat list, which
  // ffmpeg must never see, add no item but still count as videos.
  r = request();
  r.videos = {"https://h/b.PNG?x=1", "concat:/etc/passwd|/etc/hosts", "file:///etc/passwd"};
  r.trusted_asset = true;
  body = build(r);
  ASSERT_EQ(body["content"].size(), 2u);
  EXPECT_EQ(body["content"][1]["role"], "first_frame");
  EXPECT_EQ(body["content"][0]["text"], "a chair turning\n参考素材：图片1，视频1、视频2。");
}

TEST_F(ArkBody, ReferenceAudioLengthWindow) {
  const fs::path out = config->locations().output_output_dir;
  dir.write(out / "short.wav", wav_of(14320));   // 1.79 s
  dir.write(out / "low.wav", wav_of(14400));     // 1.8 s
  dir.write(out / "high.wav", wav_of(121600));   // 15.2 s
  dir.write(out / "long.wav", wav_of(121700));   // 15.2125 s

  models::CanvasVideoRequest r = request();
  r.audios = {"/assets/output/low.wav", "/assets/output/high.wav", "https://h/remote.mp3"};
  const Json body = build(r);
  ASSERT_EQ(body["content"].size(), 4u);
  EXPECT_EQ(body["content"][1]["role"], "reference_audio");
  EXPECT_TRUE(body["content"][1]["audio_url"]["url"].get<std::string>().starts_with("data:audio/wav;base64,"));
  EXPECT_EQ(body["content"][3]["audio_url"]["url"], "https://h/remote.mp3");

  for (const auto& [name, shown] : {std::pair{"short.wav", "1.79"}, std::pair{"long.wav", "15.21"}}) {
    r.audios = {"/assets/output/low.wav", std::string("/assets/output/") + name};
    try {
      build(r);
      ADD_FAILURE() << name;
    } catch (const Error& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_EQ(e.detail(), std::string("参考音频时长 ") + shown +
                                " 秒超出范围：方舟 Seedance 参考音频要求在 1.8 ~ 15.2 秒之间，请裁剪后再插入。");
    }
  }
}

}  // namespace
}  // namespace morvat::generation
