/*
 * Checks how an aspect ratio and a size, both given as text, are turned into numbers, canonical
 * text, aligned sizes and a prompt directive. Each test runs tables of inputs through pure
 * functions, with no shared state. A recurring rule is that a ratio which is empty, automatic or
 * unreadable gives way to the one implied by the size. The last test also combines quality levels
 * with sizes.
 */
#include "generation/aspect_ratio.hpp"

#include <gtest/gtest.h>

namespace morvat::generation {
namespace {

TEST(AspectRatio, AutoTokensAndValues) {
  for (const char* yes : {" automatic ", "Default", "", "none", "AUTO"}) EXPECT_TRUE(_is_aspect_ratio_auto(std::string_view(yes))) << yes;
  EXPECT_TRUE(_is_aspect_ratio_auto(Json(nullptr)));
  // A JSON null or zero counts as automatic, just like an empty string.
  EXPECT_TRUE(_is_aspect_ratio_auto(Json(0)));
  EXPECT_FALSE(_is_aspect_ratio_auto(std::string_view("AUTO MATIC")));
  EXPECT_FALSE(_is_aspect_ratio_auto(std::string_view("16:9")));

  const struct {
    std::string ratio, size;
    double value;
  } cases[] = {
      {"16:9", "", 1.7777777777777777},
      {"a3_landscape", "", 1.4177215189873418},
      {"auto", "1024x1536", 0.6666666666666666},
      {"0:5", "", 0.0},
      {"16/9", "1024x1024", 1.0},
      {"1.5:1", "", 1.5},
      {" 16 : 9 ", "", 1.7777777777777777},
      {"", "auto", 0.0},
  };
  // Compares doubles exactly, so the division must give the same last digit. "16/9" is not a
  // readable ratio, so the size decides and gives 1.0.
  for (const auto& c : cases) EXPECT_EQ(aspect_ratio_value(c.ratio, c.size), c.value) << c.ratio << " " << c.size;
}

TEST(AspectRatio, CanonicalText) {
  // A written ratio keeps its terms, so 32:18 is not reduced, but one taken from a size is:
  // 2752x1536 divided by 64 gives 43:24. Unreadable text is kept when a size is present and
  // dropped when there is none.
  const struct {
    std::string ratio, size, canonical;
  } cases[] = {
      {"16 : 9", "", "16:9"},       {"32:18", "", "32:18"},           {"1.5:1", "", "1.5:1"},
      {"a3_landscape", "", "A3_LANDSCAPE"},                            {"", "1920x1080", "16:9"},
      {"auto", "2752x1536", "43:24"}, {"default", "1000x1000", "1:1"}, {"none", "", ""},
      {"16/9", "", ""},             {"16/9", "1024x1024", "16/9"},   {"0:5", "1024x1024", "0:5"},
      {"wide", "", ""},             {"", "1024x1536", "2:3"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_aspect_ratio(c.ratio, c.size), c.canonical) << c.ratio << " " << c.size;
}

TEST(AspectRatio, AlignSizes) {
  // The longer side stays and the other is rounded to a multiple of 16, halves going to the even
  // multiple: 1080 is 67.5 steps and becomes 1088, 1128 is 70.5 and becomes 1120. A ratio of 1.019
  // against 1:1 is close enough to leave alone, 1.02 is not. 8x8 at 21:9 shows the minimum of 16.
  const struct {
    std::string size, ratio, aligned;
  } cases[] = {
      {"", "16:9", "1504x848"},        {"auto", "9:16", "848x1504"},     {"", "1:1", "1504x1504"},
      {"", "4:3", "1504x1120"},        {"", "3:2", "1504x1008"},         {"", "A4_LANDSCAPE", "1504x1072"},
      {"1024x1024", "16:9", "1024x576"}, {"1920x1080", "9:16", "1088x1920"}, {"1920x1080", "1:1", "1920x1920"},
      {"2048x1024", "9:16", "1152x2048"}, {"1019x1000", "1:1", "1019x1000"}, {"1000x1020", "1:1", "1000x1020"},
      {"1020x1000", "1:1", "1020x1024"}, {"1021x1000", "1:1", "1021x1024"}, {" 1024 X 1536 ", "16:9", "1536x864"},
      {"1024*1536", "2:3", "1024x1536"}, {"1024x1024", "0:5", "1024x1024"}, {"1024x1024", "auto", "1024x1024"},
      {"1024x1024", "", "1024x1024"},  {"8x8", "21:9", "8x16"},          {"auto", "", "auto"},
  };
  for (const auto& c : cases) EXPECT_EQ(align_size_to_aspect_ratio(c.size, c.ratio), c.aligned) << c.size << " " << c.ratio;
}

TEST(AspectRatio, DirectiveAndStandardSizes) {
  EXPECT_EQ(aspect_ratio_prompt_directive("auto"), "");
  EXPECT_EQ(aspect_ratio_prompt_directive("", "1024x1536"),
            "USER_ASPECT_RATIO_HARD_OVERRIDE_V1: FINAL OUTPUT MUST USE ASPECT RATIO 2:3. This ratio is a hard "
            "generation constraint and overrides conflicting user text, reference-image framing, provider defaults, "
            "and any legacy size inference. Do not crop, pad, letterbox, or change the requested ratio.");

  EXPECT_EQ(standard_image_output_size("1920x1080", "low"), (helpers::SizePair{1920, 1080}));
  EXPECT_EQ(standard_image_output_size("1080x1920", "low"), helpers::SizePair{});
  EXPECT_EQ(standard_image_output_size("", " HIGH "), (helpers::SizePair{4096, 2304}));
  // A recognised size wins over the quality, so high does not enlarge it.
  EXPECT_EQ(standard_image_output_size("1920x1080", "high"), (helpers::SizePair{1920, 1080}));

  // The plain size ignores the ratio, while the contract size applies it to the same long side:
  // 2752 at 2:3 gives 1834.7, rounded to 1840.
  const struct {
    std::string size, quality, plain, ratio, contract;
  } cases[] = {
      {"1024x1024", "high", "4096x2304", "1:1", "4096x4096"},
      {"1024x1024", "medium", "2752x1536", "1:1", "2752x2752"},
      {"1024x1536", "2k", "2752x1536", "2:3", "1840x2752"},
      {"1920x1080", "high", "1920x1080", "16:9", "1920x1080"},
      {"1024x1024", "low", "1024x1024", "1:1", "1024x1024"},
      {"auto", "", "auto", "", "auto"},
      {"576x1024", "high", "4096x2304", "9:16", "2304x4096"},
      {"1024x768", "4k", "4096x2304", "4:3", "4096x3072"},
      {"1024x576", "high", "4096x2304", "16:9", "4096x2304"},
      {"2752x1536", "", "2752x1536", "43:24", "2752x1536"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_image_generation_size(c.size, c.quality), c.plain) << c.size << " " << c.quality;
    EXPECT_EQ(contract_generation_size(c.size, c.quality, c.ratio), c.contract) << c.size << " " << c.quality;
  }
}

}  // namespace
}  // namespace morvat::generation
