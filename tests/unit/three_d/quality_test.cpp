/*
 * Checks that loose quality values are reduced to fine, fast or standard, and that each tier
 * selects its own directive text.
 */
#include "three_d/quality.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/text.hpp"

namespace morvat::three_d {
namespace {

TEST(QualityTiers, NormaliseAndDirectives) {
  // Case and surrounding whitespace are ignored; unknown words, numbers and null fall back to
  // standard.
  for (auto [value, tier] : std::initializer_list<std::pair<const char*, const char*>>{
           {"\"FINE \"", "fine"}, {"\"\\tfast\\n\"", "fast"}, {"\"Standard\"", "standard"}, {"\"ultra\"", "standard"},
           {"\"\"", "standard"}, {"0", "standard"}, {"null", "standard"}, {"3", "standard"}, {"\"0\"", "standard"}}) {
    EXPECT_EQ(three_d_normalize_quality(json::parse(value)), tier) << value;
  }
  EXPECT_TRUE(text::starts_with(three_d_quality_directive("FINE"), "QUALITY TIER: fine. Use high-fidelity"));
  EXPECT_TRUE(text::starts_with(three_d_quality_directive("fast"), "QUALITY TIER: fast. Model the load-bearing"));
  // The directive normalises its own argument, so an unknown word such as "high" gets the standard
  // text.
  EXPECT_TRUE(text::starts_with(three_d_quality_directive("high"), "QUALITY TIER: standard. Balance speed"));
  EXPECT_TRUE(text::ends_with(three_d_quality_directive("fast"), "Keep the script short and robust."));
}

}  // namespace
}  // namespace morvat::three_d
