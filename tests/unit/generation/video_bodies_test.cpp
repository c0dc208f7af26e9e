// The generic and Yuli classic video bodies, and the explained upstream refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"
#include "generation/video_bodies.hpp"
#include "generation/video_refusals.hpp"
#include "image_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace morvat::generation {
namespace {

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

models::AIReference ref(std::string url) {
  models::AIReference r;
  r.url = std::move(url);
  return r;
}

struct Bodies : ::testing::Test {
  morvat::test::TempDir dir;
  Locations loc = Locations::under(dir / "program", dir / "user");
  models::CanvasVideoRequest request;

  Bodies() {
    request.prompt = "a chair";
    request.model = "veo3-fast";
    request.duration = 5;
    request.aspect_ratio = "16:9";
    // A stored picture (sent inline) and a stored name that is no readable file.
    fs::create_directories(loc.assets_dir / "output" / "folder.png");
    files::write_atomic(loc.assets_dir / "output" / "big.png", test::png(1600, 40));
  }
};

TEST_F(Bodies, GenericKeysOrderAndTheFirstFourReferences) {
  request.images = {ref(""), ref("https://a/1.png"), ref("/assets/output/big.png"), ref("/assets/output/folder.png"),
                    ref("https://a/4.png")};
  request.videos = {"", "https://v/1.mp4"};
  request.size = "1280x720";
  request.resolution = "720p";
  request.seed = 0;
  request.enhance_prompt = request.enable_upsample = request.camerafixed = true;
  request.return_last_frame = request.generate_audio = true;
  const Json body = generic_video_body(loc, request);
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"prompt", "model", "duration", "watermark", "aspect_ratio", "ratio",
                                                     "size", "resolution", "images", "videos", "enhance_prompt",
                                                     "enable_upsample", "seed", "camerafixed", "return_last_frame",
                                                     "generate_audio"}));
  // [no URL, a, b, c, d]: a, b, c are looked at, d never; the unreadable stored picture is dropped.
  ASSERT_EQ(body["images"].size(), 2u);
  EXPECT_EQ(body["images"][0], "https://a/1.png");
  EXPECT_TRUE(body["images"][1].get<std::string>().starts_with("data:image/"));
  EXPECT_EQ(body["videos"], Json::array({"https://v/1.mp4"}));
  EXPECT_EQ(body["seed"], 0);
  EXPECT_EQ(body["watermark"], false);

  models::CanvasVideoRequest bare;
  bare.prompt = "p";
  bare.model = " ";
  bare.aspect_ratio = "";
  bare.duration = 8;
  EXPECT_THROW(generic_video_body(loc, bare), morvat::Error);  // a model of blanks only
  bare.model = "";
  EXPECT_EQ(generic_video_body(loc, bare),
            (Json{{"prompt", "p"}, {"model", "veo3-fast"}, {"duration", 8}, {"watermark", false}}));
}

TEST_F(Bodies, YuliClassicEnhancesNonAsciiPromptsCutsToThreeAndFiltersRatios) {
  request.images = {ref(" https://a/1.png "), ref(""), ref("/assets/output/big.png"), ref("https://a/4.png")};
  request.enhance_prompt = true;
  request.enable_upsample = true;
  Json body = yuli_classic_video_body(loc, request);
  EXPECT_EQ(keys_of(body),
            (std::vector<std::string>{"model", "prompt", "enhance_prompt", "images", "aspect_ratio", "enable_upsample"}));
  EXPECT_EQ(body["enhance_prompt"], false);
  ASSERT_EQ(body["images"].size(), 2u);
  EXPECT_EQ(body["images"][0], "https://a/1.png");
  EXPECT_TRUE(body["images"][1].get<std::string>().starts_with("data:image/"));

  request.prompt = "一把椅子";
  request.model = "";
  request.images.clear();
  request.enable_upsample = false;
  for (const char* ratio : {"1:1", " 9:16 ", "4:3"}) {
    request.aspect_ratio = ratio;
    body = yuli_classic_video_body(loc, request);
    EXPECT_EQ(body["model"], "veo3.1-fast");
    EXPECT_EQ(body["enhance_prompt"], true);
    EXPECT_EQ(body.contains("aspect_ratio"), std::string(ratio) == " 9:16 ") << ratio;
    EXPECT_FALSE(body.contains("images"));
  }
}

TEST(VideoRefusals, ExplainedByTheUpstreamText) {
  const Json provider = {{"id", "gw"}, {"name", "中转"}, {"base_url", "https://gw.example"}};
  std::string many = "model x not in [";
  for (int i = 1; i <= 45; ++i) many += (i > 1 ? ", " : "") + std::string("m") + std::to_string(i);
  many += "]";
  std::string shown;
  for (int i = 1; i <= 30; ++i) shown += (i > 1 ? ", " : "") + std::string("m") + std::to_string(i);
  EXPECT_EQ(explain_video_refusal(many, provider, "x"),
            "上游「中转」不识别模型「x」。\n\n上游支持的视频模型清单（共 45 个，仅显示前 30 个）：\n  " + shown +
                "\n\n请到「API 设置」里把视频模型改成上面列表中的一个。");
  EXPECT_EQ(explain_video_refusal("not in[ a ,, b ]", provider, "x"),
            "上游「中转」不识别模型「x」。\n\n上游支持的视频模型清单：\n  a, b\n\n请到「API 设置」里把视频模型改成上面列表中的一个。");

  const struct {
    std::string text;
    std::string starts;
  } cases[] = {
      {R"({"error": "Channel Not Found"})", "上游「中转」识别了模型「x」，但你的 API Key 账号下**没有该模型的可用通道**。"},
      {"ModelNotOpen", "上游「中转」识别了模型「x」"},
      {"the specified duration is not supported", "上游「中转」模型「x」不支持当前时长参数。"},
      {"Audio duration must be less than or equal to 15.2", "上游「中转」模型「x」拒绝了参考音频：时长太长（超过 15.2 秒）。"},
      {"audio duration out of range", "上游「中转」模型「x」拒绝了参考音频：时长太短（不足 1.8 秒）。"},
      {"InputImageSensitiveContentDetected.PrivacyInformation", "上游「中转」拦截了输入参考图"},
      {"quota exceeded", "上游视频接口错误：quota exceeded"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(explain_video_refusal(c.text, provider, "x").starts_with(c.starts)) << c.text;
  }
  EXPECT_NE(explain_video_refusal("model_not_found", {{"id", "gw"}}, "x").find("登录 上游平台 控制台"), std::string::npos);
  EXPECT_NE(explain_video_refusal("model_not_found", provider, "x").find("登录 https://gw.example 控制台"), std::string::npos);
}

}  // namespace
}  // namespace morvat::generation
