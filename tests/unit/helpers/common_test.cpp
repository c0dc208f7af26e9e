/*
 * Pins the small text helpers that the others build on: turning JSON values into text, taking
 * paths and URLs apart, escaping for regular expressions, and stepping through UTF-8. Each test is
 * independent. Many rows hold odd or broken input, where the helpers must return a defined result
 * instead of failing.
 */
#include "helpers/common.hpp"

#include <gtest/gtest.h>

#include "core/regex.hpp"

namespace morvat::helpers {
namespace {

TEST(ValueText, EmptyValuesGiveNothing) {
  EXPECT_EQ(value_text(Json(nullptr)), "");
  // Zero and false count as empty, just like null, so a caller cannot use this to show a literal
  // 0.
  EXPECT_EQ(value_text(Json(0)), "");
  EXPECT_EQ(value_text(Json(false)), "");
  EXPECT_EQ(value_text(Json::array()), "");
  EXPECT_EQ(value_text(Json(12)), "12");
  EXPECT_EQ(value_text(Json(true)), "True");
  EXPECT_EQ(member_text(Json{{"a", 1.5}}, "a"), "1.5");
  EXPECT_EQ(member_text(Json("x"), "a"), "");
}

TEST(FileExtension, LastSegmentOnlyLeadingDotsIgnored) {
  struct Case {
    const char* path;
    const char* ext;
  };
  // Paths are not treated as URLs, so a query stays in the extension: "a.png?x=1" gives
  // ".png?x=1".
  const Case cases[] = {
      {"a.PNG", ".png"}, {"dir.d/a", ""},        {"dir\\a.Mp4", ".mp4"}, {".png", ""},
      {"..png", ""},     {"a..png", ".png"},     {"a.png?x=1", ".png?x=1"}, {"a.", "."},
      {"", ""},          {"x/.hidden.txt", ".txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_extension(c.path), c.ext) << c.path;
  EXPECT_EQ(last_path_segment("a/b\\c.png"), "c.png");
  EXPECT_EQ(last_path_segment("a/"), "");
}

TEST(SplitUrl, LenientParts) {
  // Only the scheme is lower-cased. The host keeps its case and the user part, and ";v=1" stays in
  // the path.
  UrlParts u = split_url("HTTPS://user@Host:8/p/a.png;v=1?q=1#f");
  EXPECT_EQ(u.scheme, "https");
  EXPECT_EQ(u.netloc, "user@Host:8");
  EXPECT_EQ(u.path, "/p/a.png;v=1");
  EXPECT_EQ(u.query, "q=1");
  EXPECT_EQ(u.fragment, "f");

  EXPECT_EQ(split_url("a.png").path, "a.png");
  EXPECT_EQ(split_url("a.png").scheme, "");
  EXPECT_EQ(split_url("file:///C:/x").netloc, "");
  EXPECT_EQ(split_url("file:///C:/x").path, "/C:/x");
  // A scheme may not begin with a digit, so none is found.
  EXPECT_EQ(split_url("1http://x").scheme, "");
  EXPECT_EQ(split_url("//host/x").netloc, "host");
  EXPECT_EQ(split_url("http:").netloc, "");
}

TEST(RegexEscape, EveryCharacterStandsForItself) {
  for (const std::string& literal : std::vector<std::string>{"(a+)?", "[x]|{2}\\", "a.b*c^$", "中 文#-", "t\tn\n"}) {
    Regex r(regex_escape(literal));
    EXPECT_TRUE(r.fullmatch(literal)) << literal;
  }
  EXPECT_FALSE(Regex(regex_escape("a.c")).contains("abc"));
}

TEST(CodePointSteps, ValidAndBrokenText) {
  // The characters start at bytes 0, 1, 4, 8 and 9, and the text is 10 bytes long.
  std::string s = "a中\xF0\x9F\x98\x80\xE4z";  // ASCII, 3 bytes, 4 bytes, a cut sequence, ASCII
  EXPECT_EQ(cp_width_at(s, 0), 1u);
  EXPECT_EQ(cp_width_at(s, 1), 3u);
  EXPECT_EQ(cp_at(s, 1), U'中');
  EXPECT_EQ(cp_width_at(s, 4), 4u);
  EXPECT_EQ(cp_at(s, 4), U'\U0001F600');
  EXPECT_EQ(cp_width_at(s, 8), 1u);
  // A broken byte reads as the replacement character with width 1, so a loop that adds the width
  // still moves forward.
  EXPECT_EQ(cp_at(s, 8), U'\uFFFD');
  EXPECT_EQ(cp_start_before(s, s.size()), 9u);
  EXPECT_EQ(cp_start_before(s, 9), 8u);
  EXPECT_EQ(cp_start_before(s, 8), 4u);
  EXPECT_EQ(cp_start_before(s, 4), 1u);
  EXPECT_EQ(cp_start_before(s, 1), 0u);
  // Width 0 marks the end of the text.
  EXPECT_EQ(cp_width_at(s, s.size()), 0u);
}

}  // namespace
}  // namespace morvat::helpers
