// The APIMart video body: value rules, the refusal order (videos, images, audios) with their
// texts, the two image passes, the identity lock, the Seedance 2.0 rules and the key order. The
// uploads are a scripted stand-in that records what it was asked.
#include "generation/video_apimart.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core/config.hpp"
#include "core/error.hpp"
#include "generation/video_ark.hpp"
#include "support/temp_dir.hpp"

namespace morvat::generation {
namespace {

models::AIReference ref(std::string url, std::string role = "") {
  models::AIReference r;
  r.url = std::move(url);
  r.role = std::move(role);
  return r;
}

struct ApimartBody : ::testing::Test {
  test::TempDir dir;
  std::unique_ptr<Config> config =
      std::make_unique<Config>(Locations::under(dir / "program", dir / "user"), Environment(Environment::Variables{}));
  std::map<std::string, std::string> answers;  // reference -> answer; unlisted ones come back as they are
  std::vector<std::string> asked;              // "kind ref"

  ApimartUploader uploader() {
    return [this](std::string_view kind, const Json& r) {
      const std::string text = r.get<std::string>();
      asked.push_back(std::string(kind) + " " + text);
      const auto found = answers.find(text);
      return found == answers.end() ? text : found->second;
    };
  }
  static models::CanvasVideoRequest request() {
    models::CanvasVideoRequest r;
    r.prompt = "a sofa";
    r.model = "";
    return r;
  }
  Json build(const models::CanvasVideoRequest& r) { return build_apimart_video_body(r, uploader(), *config); }
  std::string refusal(const models::CanvasVideoRequest& r) {
    try {
      build(r);
    } catch (const Error& e) {
      EXPECT_EQ(e.status(), 400);
      return e.detail().get<std::string>();
    }
    ADD_FAILURE() << "no refusal";
    return "";
  }
};

TEST(ApimartRules, DurationSizeAndPreview) {
  const std::vector<std::tuple<Json, std::string, std::int64_t>> durations = {
      {"12", "x-omni-flash", 10}, {5, "Omni_Flash_1", 4}, {7, "omni-flash", 6}, {9, "omni-flash", 8},
      {3, "omni-flash", 4},       {2, "other", 4},        {20, "other", 15},    {nullptr, "other", 5},
      {"7.9", "other", 5},        {7.9, "other", 7}};
  for (const auto& [value, model, want] : durations) {
    EXPECT_EQ(apimart_video_duration(value, model), want) << value.dump() << " " << model;
  }
  const std::vector<std::pair<Json, std::string>> sizes = {
      {"keep_ratio", "adaptive"}, {" 9:16 ", "9:16"}, {"2:1", "16:9"}, {"ADAPTIVE", "16:9"},
      {"", "16:9"},               {nullptr, "16:9"},  {"21:9", "21:9"}};
  for (const auto& [value, want] : sizes) EXPECT_EQ(apimart_video_size(value), want) << value.dump();

  EXPECT_EQ(invalid_video_image_preview(Json("data:image/png;base64," + std::string(5000, 'A'))),
            "data:image/png;base64,...");
  EXPECT_EQ(invalid_video_image_preview(Json("data:text/plain,hello")), "data:text/plain,hello;base64,...");
  const std::string long_url = "http://h/" + std::string(191, 'x');
  EXPECT_EQ(invalid_video_image_preview(Json(long_url)), long_url.substr(0, 120));
  EXPECT_EQ(invalid_video_image_preview(Json()), "");
}

TEST_F(ApimartBody, BodyKeysValuesAndFlags) {
  models::CanvasVideoRequest r = request();
  r.duration = 12;
  r.resolution = "1080p";
  r.aspect_ratio = "";
  r.size = "4:3";
  r.images = {ref("https://h/a.png")};
  r.videos = {" https://h/v.mp4 "};
  r.audios = {"asset://voice"};
  r.seed = 0;
  r.return_last_frame = true;
  Json body = build(r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"prompt", "model", "duration", "size", "resolution", "image_urls",
                                            "video_urls", "audio_urls", "seed", "return_last_frame"}));
  EXPECT_EQ(body["model"], "doubao-seedance-2.0");
  EXPECT_EQ(body["duration"], 10);  // Seedance 2.0 rules
  EXPECT_EQ(body["resolution"], "720p");
  EXPECT_EQ(body["size"], "4:3");
  EXPECT_EQ(body["video_urls"], Json::array({"https://h/v.mp4"}));
  EXPECT_EQ(body["seed"], 0);

  r = request();
  r.model = "veo3.1";
  r.duration = 13;
  body = build(r);
  EXPECT_EQ(body["duration"], 13);
  EXPECT_EQ(body["resolution"], "480p");
  EXPECT_EQ(body["size"], "16:9");
  EXPECT_FALSE(body.contains("return_last_frame"));
  EXPECT_FALSE(body.contains("generate_audio"));
  EXPECT_FALSE(body.contains("seed"));
  r.model = "doubao-seedance-2.0";
  EXPECT_EQ(build(r)["duration"], 15);
}

TEST_F(ApimartBody, VideosAreRefusedBeforeAnyImageUploads) {
  models::CanvasVideoRequest r = request();
  r.videos = {"https://h/ok.mp4", "/assets/output/gone.mp4"};
  r.images = {ref("https://h/a.png", "first_frame")};
  answers["/assets/output/gone.mp4"] = "ERR:本地视频不存在或已被删除";
  EXPECT_EQ(refusal(r), "输入视频无法转换为 APIMart 支持的格式：/assets/output/gone.mp4\n原因：本地视频不存在或已被删除");
  EXPECT_EQ(asked, (std::vector<std::string>{"video https://h/ok.mp4", "video /assets/output/gone.mp4"}));

  // An answer that is neither a URL nor "ERR:" is explained from the reference.
  r.videos = {"blob:abc"};
  answers["blob:abc"] = "???";
  EXPECT_EQ(refusal(r), "输入视频无法转换为 APIMart 支持的格式：blob:abc\n原因：APIMart 的 video_urls 不支持 data/blob/file "
                        "地址；请改用公网 http/https 视频 URL，或审核后的 asset:// 地址。");
}

TEST_F(ApimartBody, TwoImagePasses) {
  models::CanvasVideoRequest r = request();
  r.images = {ref("/assets/output/first.png", "first_frame"), ref("https://h/plain.png")};
  answers["/assets/output/first.png"] = "https://cdn/first.png";
  EXPECT_EQ(build(r)["image_urls"], Json::array({"https://cdn/first.png"}));
  EXPECT_EQ(asked, (std::vector<std::string>{"image /assets/output/first.png"}));

  asked.clear();
  answers["/assets/output/first.png"] = "ERR:本地文件不存在或已被删除";
  EXPECT_EQ(build(r)["image_urls"], Json::array({"https://h/plain.png"}));
  EXPECT_EQ(asked, (std::vector<std::string>{"image /assets/output/first.png", "image /assets/output/first.png",
                                             "image https://h/plain.png"}));

  answers["https://h/plain.png"] = "nonsense";
  EXPECT_EQ(refusal(r), "输入图片无法转换为视频接口支持的格式：/assets/output/first.png\n原因：本地文件不存在或已被删除"
                        "\n请确认本地文件存在且不超过 10MB；VEO3.1 需要图片是 APIMart 可访问的 http/https / asset:// / data URL。");

  r.images = {ref("", "first_frame"), ref("")};
  EXPECT_EQ(refusal(r), "输入图片无法转换为视频接口支持的格式：\n原因：未知错误"
                        "\n请确认本地文件存在且不超过 10MB；VEO3.1 需要图片是 APIMart 可访问的 http/https / asset:// / data URL。");
}

TEST_F(ApimartBody, IdentityLockTrustedAssetsAndAudioRefusal) {
  models::CanvasVideoRequest r = request();
  r.images = {ref("https://h/a.png"), ref("https://h/b.png"), ref("", "Identity_Reference_Image")};
  EXPECT_EQ(build(r)["prompt"], "a sofa\n" + std::string(CHARACTER_IDENTITY_LOCK_TEXT));

  r.images = {ref("https://h/a.png"), ref("https://h/b.png")};
  r.videos = {"https://h/v.mp4"};
  r.trusted_asset = true;
  EXPECT_EQ(build(r)["prompt"], "a sofa\n参考素材：图片1、图片2，视频1。");
  r.prompt = "按图片1的样子";
  EXPECT_EQ(build(r)["prompt"], "按图片1的样子\n参考素材：视频1。");

  r.audios = {"data:audio/wav,xyz"};
  answers["data:audio/wav,xyz"] = "ERR:不支持的 data URL（缺少 base64 段）";
  EXPECT_EQ(refusal(r), "参考音频无法转换为 APIMart 支持的地址：data:audio/wav,xyz;base64,...\n原因：不支持的 data URL（缺少 base64 段）");
}

}  // namespace
}  // namespace morvat::generation
