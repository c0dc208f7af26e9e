// Request fields turned into the Jimeng tool's flag values.
#include <gtest/gtest.h>

#include "jimeng/mapping.hpp"

namespace morvat {
namespace {

using namespace jimeng;

TEST(JimengMapping, WholeNumbersTakeSignDigitsAndOuterBlanksOnly) {
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"12", 12},         {" -3 ", -3},       {"+7", 7},         {"900.0", std::nullopt},
      {"7.5", std::nullopt}, {"1_000", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt},
      {"abc", std::nullopt}, {"99999999999999999999999", INT64_MAX},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(whole_number(text), expected) << text;
}

TEST(JimengMapping, SizesSnapToTheNearestRatio) {
  const std::pair<std::string, std::string> cases[] = {
      {"1024x768", "4:3"},  {"1920*1080", "16:9"}, {" 1536 x 1024 ", "3:2"}, {"2560x1080", "21:9"},
      {"1000x700", "3:2"},  {"720x1280", "9:16"},  {"875x1000", "1:1"},  // a tie: the earlier choice
      {"1024x0", "1:1"},    {"auto", "1:1"},       {"", "1:1"},
  };
  for (const auto& [size, ratio] : cases) EXPECT_EQ(jimeng_ratio_from_size(size), ratio) << size;
  EXPECT_EQ(jimeng_ratio_from_size("auto", "16:9"), "16:9");
}

TEST(JimengMapping, ImageModelVersionAndResolution) {
  EXPECT_EQ(jimeng_normalize_image_model("jimeng-image-4.5"), "4.5");
  EXPECT_EQ(jimeng_normalize_image_model("seedream 4.0 pro"), "4.0");
  EXPECT_EQ(jimeng_normalize_image_model("v12.34.5"), "12.34");
  EXPECT_EQ(jimeng_normalize_image_model("jimeng-image-4k"), "");
  EXPECT_EQ(jimeng_normalize_image_model("5"), "");
  EXPECT_EQ(jimeng_normalize_image_model("4."), "");

  EXPECT_EQ(jimeng_image_model_version("jimeng-3.1", "image2image"), "");
  EXPECT_EQ(jimeng_image_model_version("jimeng-3.1"), "3.1");
  EXPECT_EQ(jimeng_image_model_version("jimeng-4.6", "image2image"), "4.6");
  EXPECT_EQ(jimeng_image_model_version("jimeng-4.6", "Image2image"), "4.6");
  EXPECT_EQ(jimeng_image_model_version("jimeng-2.1"), "");

  struct Case {
    std::string model, size, mode, expected;
  } cases[] = {
      {"jimeng-4K", "512x512", "text2image", "4k"},   {"jimeng-4.0", "4096x4096", "text2image", "4k"},
      {"jimeng-4.0", "2048x2048", "text2image", "2k"}, {"jimeng-4.0", "2049x100", "text2image", "4k"},
      {"jimeng-3.0", "4096x4096", "text2image", "2k"}, {"jimeng-3.1-1k", "", "text2image", "1k"},
      {"jimeng-3.1-1k", "", "image2image", "2k"},      {"jimeng-4.5-1k", "", "text2image", "2k"},
      {"jimeng-3.0-4k", "", "text2image", "2k"},       {"jimeng", "garbage", "text2image", "2k"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jimeng_image_resolution(c.model, c.size, c.mode), c.expected) << c.model << " " << c.size << " " << c.mode;
  }
}

TEST(JimengMapping, VideoModelVersionResolutionAndRatio) {
  const std::pair<std::string, std::string> versions[] = {
      {"Seedance2.0Fast", "seedance2.0fast"}, {"jimeng-video-3.0_pro", "3.0pro"},
      {"seedance2.0fast_vip", "seedance2.0fast_vip"}, {" seedance2.0_VIP ", "seedance2.0_vip"},
      {"3.5pro", "3.5pro"},                   {"video-3.0", "3.0"},
      {"3.0_fast", "3.0fast"},                {"veo3-fast", ""},
      {"jimeng-video-1080p", ""},             {"seedance 2.0", ""},
  };
  for (const auto& [model, version] : versions) EXPECT_EQ(jimeng_video_model_version(model), version) << model;

  struct Case {
    std::string model, resolution, expected;
  } cases[] = {
      {"seedance2.0_vip", "1080p", "1080P"},        {"seedance2.0", "1080P", "720P"},
      {"seedance2.0fast_vip-1080", "", "1080P"},    {"seedance2.0_vip", "480P", "720P"},
      {"seedance2.0_vip", " 720p ", "720P"},        {"jimeng-1080", "2k", "720P"},
  };
  for (const auto& c : cases) EXPECT_EQ(jimeng_video_resolution(c.model, c.resolution), c.expected) << c.model;
  EXPECT_EQ(jimeng_video_resolution_arg("seedance2.0_vip", "1080P"), "1080p");

  EXPECT_EQ(jimeng_video_ratio_arg(" 9:16 "), "9:16");
  EXPECT_EQ(jimeng_video_ratio_arg("3:2"), "");
  EXPECT_EQ(jimeng_video_ratio_arg("16 : 9"), "");
  EXPECT_EQ(jimeng_video_ratio_arg("16：9"), "");
}

TEST(JimengMapping, DurationsAreHeldToTheVersionsRange) {
  struct Case {
    Json duration;
    std::string model;
    std::int64_t expected;
  } cases[] = {
      {nullptr, "3.0", 5},  {12, "3.0", 10},           {2, "3.5pro", 4},  {" 8 ", "seedance2.0", 8},
      {"7.5", "3.0", 5},    {7.5, "seedance2.0", 5},   {100, "", 15},     {"", "3.5pro", 5},
      {"-4", "", 4},        {"abc", "3.0", 5},
  };
  for (const auto& c : cases) EXPECT_EQ(jimeng_video_duration(c.duration, c.model), c.expected) << c.duration.dump();
  EXPECT_EQ(jimeng_video_duration_range("3.0fast"), (std::pair<std::int64_t, std::int64_t>{3, 10}));
  EXPECT_EQ(jimeng_video_duration_range("3.5_pro"), (std::pair<std::int64_t, std::int64_t>{4, 12}));
}

TEST(JimengMapping, ReferenceRoleAndUrlAndAppendedFlags) {
  models::AIReference ref;
  ref.role = " First_Frame";
  ref.url = "  /assets/output/A.png ";
  EXPECT_EQ(jimeng_video_ref_role(ref), " first_frame");
  EXPECT_EQ(jimeng_video_ref_url(ref), "/assets/output/A.png");

  models::CanvasVideoRequest payload;
  payload.model = "seedance2.0_vip";
  payload.resolution = "1080P";
  std::vector<std::string> args{"x"};
  jimeng_append_model_resolution_args(args, payload, true);
  EXPECT_EQ(args, (std::vector<std::string>{"x", "--model_version=seedance2.0_vip", "--video_resolution=1080p"}));
  args = {};
  jimeng_append_model_resolution_args(args, payload);
  EXPECT_EQ(args, (std::vector<std::string>{"--video_resolution=1080p"}));
  payload.model = "veo3-fast";
  payload.resolution = "";
  args = {};
  jimeng_append_model_resolution_args(args, payload, true);
  EXPECT_TRUE(args.empty());
}

}  // namespace
}  // namespace morvat
