/*
 * Checks that morvat::Json dumps object keys in insertion order, not sorted.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"

TEST(Build, JsonAliasKeepsKeyOrder) {
  morvat::Json j;
  j["b"] = 1;
  j["a"] = 2;
  EXPECT_EQ(j.dump(), R"({"b":1,"a":2})");
}
