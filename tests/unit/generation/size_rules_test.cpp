/*
 * Checks how size text typed by a user or sent by a client turns into the sizes each image gateway
 * accepts. The rule functions are plain text-in, text-out calls without shared state, so the tests
 * are tables of input and expected output, and the input is printed when a row fails. Empty,
 * malformed and symbolic inputs such as "auto" or "4k" sit beside pixel sizes, because each
 * function has its own fallback for them.
 */
#include "generation/size_rules.hpp"

#include <gtest/gtest.h>

namespace morvat::generation {
namespace {

// Two separate steps: the first table only brings a size under the caps (long side 3840, 3840 *
// 2160 = 8294400 pixels), so 1000x1 stays as it is. The second gives the size to request, where
// both sides are multiples of 64: 1344x1008 becomes 1280x960 because 1008 / 64 = 15.75.
TEST(GptImage2Sizes, LimitsAndRequestGrid) {
  const struct {
    std::string size, limited;
  } limits[] = {
      {"1920x1080", "1920x1080"}, {"1080x1920", "1080x1920"}, {"1000x3000", "1000x3000"}, {"512x512", "512x512"},
      {"1000x1", "1000x1"},       {"4096x2304", "3840x2160"}, {"7680x4320", "3840x2160"}, {"4096x4096", "2880x2880"},
      {"3840x3840", "2880x2880"}, {"3841x100", "1408x480"},   {"100x3841", "480x1408"},   {"auto", "auto"},
      {"", "auto"},
  };
  for (const auto& c : limits) EXPECT_EQ(normalize_gpt_image_2_size(c.size), c.limited) << c.size;

  const struct {
    std::string size, request;
  } requests[] = {
      {"1024x1024", "1024x1024"}, {"1536x1024", "1536x1024"}, {"2048x2048", "2048x2048"}, {"2752x1536", "2752x1536"},
      {"512x512", "512x512"},     {"1920x1080", "1920x1088"}, {"3840x2160", "3776x2112"}, {"4096x2304", "3776x2112"},
      {"7680x4320", "3776x2112"}, {"4096x4096", "2880x2880"}, {"1080x1920", "896x1600"},  {"1344x1008", "1280x960"},
      {"1200x900", "1024x768"},   {"1000x3000", "960x2880"},  {"100x10000", "448x1408"},  {"1000x1", "960x64"},
      {"auto", "auto"},           {"", "auto"},
  };
  for (const auto& c : requests) EXPECT_EQ(normalize_gpt_image_2_request_size(c.size), c.request) << c.size;

  // Text that isn't a pixel size never exceeds, and neither does 0x5000, despite its long side.
  // 2880x2880 lies exactly on the pixel cap.
  for (const char* inside : {"3840x2160", "2880x2880", "16:9", "4k", "auto", "0x5000", ""}) {
    EXPECT_FALSE(gpt_image_2_size_exceeds_supported(inside)) << inside;
  }
  // Either cap is enough: 3840x2176 has an allowed long side but 8355840 pixels, while 4096x100
  // has few pixels and too long a side.
  for (const char* outside : {"3841x1000", "3840x2176", "2896x2880", "4096x100"}) {
    EXPECT_TRUE(gpt_image_2_size_exceeds_supported(outside)) << outside;
  }
  EXPECT_EQ(gpt_image_2_size_error_message("4096x4096"),
            "GPT-Image-2 不支持当前尺寸 4096x4096：它有最大像素限制（长边最大 3840、总像素约 829 万）。请改用更小的尺寸，"
            "或切换到 nano-banana 生成更高分辨率。");
  EXPECT_NE(gpt_image_2_size_error_message("").find("尺寸 未指定："), std::string::npos);
}

// The 1k/2k step lies between 1341x1342 (1799622 pixels) and 1342x1342 (1800964), the 2k/4k step
// between 2121 and 2122 squared. A long side of 3000 also gives 4k, with only 3 million pixels in
// 3000x1000. Spaces are dropped from a ratio but a tab is kept; unreadable text falls back to 1:1
// at 1k.
TEST(GatewaySizes, ApimartRatiosAndTiers) {
  const struct {
    std::string size, ratio, resolution;
  } cases[] = {
      {"1024x1024", "1:1", "1k"}, {"1536x1024", "3:2", "1k"},  {"1024x1536", "2:3", "1k"}, {"1792x1024", "16:9", "2k"},
      {"1799x1000", "16:9", "1k"}, {"1342x1342", "1:1", "2k"}, {"1341x1342", "1:1", "1k"}, {"2121x2121", "1:1", "2k"},
      {"2122x2122", "1:1", "4k"}, {"2999x1500", "2:1", "2k"},  {"3000x1000", "3:1", "4k"}, {"2752x1536", "16:9", "2k"},
      {"4096x2304", "16:9", "4k"}, {"7x3", "21:9", "1k"},      {"1125x1000", "1:1", "1k"}, {"1088x2048", "9:16", "2k"},
      {"4K", "1:1", "4k"},        {" 2k", "1:1", "2k"},        {"auto", "auto", "1k"},     {"16 : 9", "16:9", "1k"},
      {"3:2:1", "1:1", "1k"},     {"abc", "1:1", "1k"},        {"", "1:1", "1k"},          {"0x0", "1:1", "1k"},
      {"1024x0", "1:1", "1k"},    {"16\t:9", "16\t:9", "1k"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apimart_size_resolution(c.size), std::make_pair(c.ratio, c.resolution)) << c.size;
  }
}

// For seedream only the shape of a pixel size counts: 100x100 and 4096x4096 both give 1920x1920,
// and 5000x1000 gets the widest entry. Without the model name, pixel sizes are merely tidied and
// ratios pass through.
TEST(GatewaySizes, VolcengineSeedreamTable) {
  const std::string seedream = "doubao-seedream-4-0";
  const struct {
    std::string size, result;
  } table[] = {
      {"1024x1024", "1920x1920"}, {"4096x4096", "1920x1920"}, {"100x100", "1920x1920"}, {"1024x768", "2208x1680"},
      {"768x1024", "1680x2208"},  {"1920x1080", "2720x1536"}, {"1080x1920", "1536x2720"}, {"2520x1080", "3584x1536"},
      {"5000x1000", "3584x1536"}, {"1080x2520", "1536x3584"}, {"1536x1024", "2336x1584"}, {"1024x1536", "1584x2336"},
      {"1280x1024", "2144x1728"}, {"1024x1280", "1728x2144"}, {"4K", "4096x4096"},       {"2k", "2048x2048"},
      {"auto", "2048x2048"},      {"16:9", "2048x2048"},      {"", "2048x2048"},
  };
  for (const auto& c : table) EXPECT_EQ(normalize_volcengine_size(c.size, seedream), c.result) << c.size;

  const struct {
    std::string size, result;
  } others[] = {{"1920x1080", "1920x1080"}, {" 1024 X 768 ", "1024x768"}, {"auto", "auto"},
                {"16:9", "16:9"},           {"", "1024x1024"},           {"4k", "4096x4096"}};
  for (const auto& c : others) EXPECT_EQ(normalize_volcengine_size(c.size), c.result) << c.size;
}

// A usable explicit size beats a ratio, wherever it stands. 100x100 is not usable: the ratio
// beside it wins, and a second size after it is not tried. Ratios must stand alone as numbers, so
// 116:9 is not 16:9 and 1:16 is not 1:1. The current size picks only the scale: a portrait
// 1000x1500 still gives a landscape 2048x1536 for 4:3.
TEST(ChatSizeOverride, ExplicitSizesThenRatios) {
  const struct {
    std::string message, current, result;
  } cases[] = {
      {"帮我生成 1920x1080", "", "1920x1080"},
      {"1920*1080", "", "1920x1080"},
      {"1024X768", "", "1024x768"},
      {"1024×768", "", "1024x768"},
      {"12345x67890", "", "12345x67890"},
      {"16:9 1024x768", "", "1024x768"},
      {"尺寸 100x100 比例 16:9", "", "1280x720"},
      {"100x100 然后 1024x768", "", ""},
      {"画一张9 比 16的图", "", "720x1280"},
      {"9/16", "", "720x1280"},
      {"9／16", "", "720x1280"},
      {"16：9", "", "1280x720"},
      {"3 : 4", "", "1008x1344"},
      {"16:9 高清", "", "1920x1080"},
      {"1:1 2 K", "", "1536x1536"},
      {"12k 1:1", "", "1536x1536"},
      {"4:3", "1920x1080", "2048x1536"},
      {"4:3", "1499x1000", "1344x1008"},
      {"4:3", "1000x1500", "2048x1536"},
      {"2:1", "", ""},
      {"16:1", "", ""},
      {"1:16", "", ""},
      {"116:9", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(chat_prompt_size_override(c.message, c.current), c.result) << c.message;
}

}  // namespace
}  // namespace morvat::generation
