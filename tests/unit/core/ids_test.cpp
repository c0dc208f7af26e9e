/*
 * Checks the id makers by shape rather than by value, since their results differ from call to
 * call: length, digit set, dash places, and the version and variant digits. The hex checks go
 * through all_hex, which says nothing about length.
 */
#include "core/ids.hpp"

#include <gtest/gtest.h>

#include <set>

namespace morvat::ids {
namespace {

bool all_hex(const std::string& s) {
  // Upper-case digits fail. An empty string passes, so the tests check sizes on their own.
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Ids, RandomHexHasTheAskedLengthAndDiffers) {
  EXPECT_EQ(random_hex().size(), 32u);
  EXPECT_EQ(random_hex(4).size(), 8u);
  EXPECT_EQ(random_hex(0), "");
  EXPECT_EQ(random_bytes(0), "");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string h = random_hex();
    EXPECT_TRUE(all_hex(h)) << h;
    seen.insert(h);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Ids, Uuid4HasVersionAndVariantBits) {
  // Many samples, so a wrong mask on the variant nibble would show.
  for (int i = 0; i < 200; ++i) {
    std::string u = uuid4();
    ASSERT_EQ(u.size(), 36u);
    for (std::size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[pos], '-') << u;
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    std::string bare = u;
    std::erase(bare, '-');
    EXPECT_TRUE(all_hex(bare)) << u;

    std::string h = uuid4_hex();
    ASSERT_EQ(h.size(), 32u);
    // The same two digits without the dashes: index 14 loses two dashes and becomes 12, index 19
    // loses three and becomes 16.
    EXPECT_EQ(h[12], '4');
    EXPECT_NE(std::string("89ab").find(h[16]), std::string::npos) << h;
  }
}

TEST(Ids, PrefixedTakesTheLeadingDigits) {
  std::string id = prefixed("lib_");
  EXPECT_EQ(id.size(), 4u + 12u);
  EXPECT_EQ(id.rfind("lib_", 0), 0u);
  EXPECT_TRUE(all_hex(id.substr(4)));
  EXPECT_EQ(prefixed("x", 8).size(), 9u);
  EXPECT_EQ(prefixed("x", 100).size(), 33u);  // a uuid has 32 digits
}

}  // namespace
}  // namespace morvat::ids
