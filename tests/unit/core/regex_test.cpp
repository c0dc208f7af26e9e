#include "core/regex.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace morvat {
namespace {

std::vector<std::string> texts(const std::vector<Regex::Match>& ms, std::size_t group = 0) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.emplace_back(m.group(group));
  return out;
}

TEST(Regex, SearchTable) {
  struct Case {
    const char* pattern;
    unsigned flags;
    std::string input;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"[一-龥]+", 0, "abc中文字def", "中文字"},
      {"\\w+", 0, "--héllo wörld", "héllo"},                      // Unicode word characters
      {"\\s+", 0, "中\u3000文", "\u3000"},                        // ideographic space is white space
      {"\\d+", 0, "x٣٤y", "٣٤"},                                  // Unicode digits
      {"(?<=\\$)\\d+", 0, "cost 3 or $42", "42"},                 // look-behind
      {"(?<!\\$)\\b\\d+", 0, "$42 17", "17"},
      {"<.+?>", 0, "<a><b>", "<a>"},                              // lazy
      {"<.+>", 0, "<a><b>", "<a><b>"},
      {"abc\\Z", 0, "abc\n", std::nullopt},                        // \Z: end of text only
      {"abc$", 0, "abc\n", "abc"},                                // $ also before a final newline
      {"abc\\Z", 0, "xabc", "abc"},
      {"a\\\\Z", 0, "a\\Z", "a\\Z"},                              // escaped backslash, then Z
      {"[\\]Z]+", 0, "Z]", "Z]"},                                 // class members are left alone
      {"ÉCOLE", Regex::IgnoreCase, "une école", "école"},
      {"σ", Regex::IgnoreCase, "ΟΔΟΣ", "Σ"},
      {"ПРИВЕТ", Regex::IgnoreCase, "привет", "привет"},
      {"a.b", 0, "a\nb", std::nullopt},
      {"a.b", Regex::DotAll, "a\nb", "a\nb"},
      {"^b", 0, "a\nb", std::nullopt},
      {"^b", Regex::Multiline, "a\nb", "b"},
      {"\\d+  # digits", Regex::Verbose, "x12", "12"},
      {"(?P<y>\\d{4})-(?P=y)", 0, "2020-2021 2021-2021", "2021-2021"},
      {"a", 0, "\xff\xfe a", "a"},                                // invalid UTF-8 input does not throw
  };
  for (const Case& c : cases) {
    auto m = Regex(c.pattern, c.flags).search(c.input);
    ASSERT_EQ(m.has_value(), c.found.has_value()) << c.pattern << " on " << c.input;
    if (m) {
      EXPECT_EQ(m->group(), *c.found) << c.pattern;
    }
  }
}

TEST(Regex, OffsetsAreBytesAndGroupsAreNamed) {
  Regex re("(?P<key>\\w+)=(?P<value>\\d+)?");
  auto m = re.search("中文 名=");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start(), 7u);  // "中文 " is 7 bytes
  EXPECT_EQ(m->group("key"), "名");
  EXPECT_EQ(m->group_count(), 2u);
  EXPECT_FALSE(m->matched(2));
  EXPECT_EQ(m->group("value"), "");
  EXPECT_EQ(m->group_opt("value"), std::nullopt);
  EXPECT_EQ(m->start(2), Regex::Match::npos);
  EXPECT_THROW((void)m->group("nope"), RegexError);
  EXPECT_THROW((void)m->group(3), std::out_of_range);
}

TEST(Regex, AnchoredForms) {
  EXPECT_FALSE(Regex("b").match("ab"));
  EXPECT_TRUE(Regex("a").match("ab"));
  EXPECT_EQ(Regex("a|ab").fullmatch("ab")->group(), "ab");  // backtracks into the longer branch
  EXPECT_FALSE(Regex("a").fullmatch("ab"));
  EXPECT_FALSE(Regex("abc").fullmatch("abc\n"));
  // A start position still lets look-behind see the text before it.
  EXPECT_EQ(Regex("(?<=a)b").search("ab", 1)->start(), 1u);
  EXPECT_FALSE(Regex("a").search("a", 2));
}

TEST(Regex, FindAllAdvancesPastEmptyMatchesByCodePoint) {
  EXPECT_EQ(texts(Regex("\\w*").find_all("ab cd")), (std::vector<std::string>{"ab", "", "cd", ""}));
  auto empties = Regex("x*").find_all("中a");
  ASSERT_EQ(empties.size(), 3u);
  EXPECT_EQ(empties[1].start(), 3u);  // next code point, not next byte
  EXPECT_EQ(empties[2].start(), 4u);
  EXPECT_EQ(texts(Regex("(\\d)(\\w)").find_all("1a 2b 3"), 2), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(Regex("z").find_all("abc").empty());
}

TEST(Regex, ReplaceTemplates) {
  struct Case {
    const char* pattern;
    const char* input;
    const char* replacement;
    std::size_t count;
    std::string expected;
  };
  const Case cases[] = {
      {"(\\w+)@(\\w+)", "me@host", "\\2 at \\1", 0, "host at me"},
      {"(\\w)", "ab", "\\g<1>0", 0, "a0b0"},                         // \g<1> then a literal 0
      {"(?P<n>\\d+)", "a1b22", "<\\g<n>>", 0, "a<1>b<22>"},
      {"(?P<n>\\d+)", "a1b22", "<\\g<0>>", 1, "a<1>b22"},
      {"(a)|(b)", "ab", "[\\1\\2]", 0, "[a][b]"},                     // unset group: ""
      {"x*", "abxd", "-", 0, "-a-b--d-"},                            // empty matches
      {",", "a,b", "\\n\\t\\\\", 0, "a\n\t\\b"},
      {",", "a,b", "\\-", 0, "a\\-b"},                               // unknown non-letter escape kept
      {",", "a,b", "\\0", 0, std::string("a\0b", 3)},
      {"\\s+", "中 文\u3000字", "", 0, "中文字"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Regex(c.pattern).replace(c.input, c.replacement, c.count), c.expected) << c.pattern;
  }
  for (const char* bad : {"\\q", "\\3", "\\g<nope>", "\\g<1", "\\"}) {
    EXPECT_THROW(Regex("(a)(b)").replace("ab", bad), RegexError) << bad;
  }
}

TEST(Regex, ReplaceWithCallback) {
  Regex re("\\d+");
  auto doubled = [](const Regex::Match& m) { return std::to_string(2 * std::stoi(std::string(m.group()))); };
  EXPECT_EQ(re.replace("a1b22c", doubled), "a2b44c");
  EXPECT_EQ(re.replace("a1b22c", doubled, 1), "a2b22c");
  EXPECT_EQ(re.replace("none", doubled), "none");
}

TEST(Regex, SplitIncludesCapturedGroups) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Regex(",").split("a,b,,c"), (V{"a", "b", "", "c"}));
  EXPECT_EQ(Regex("(,)").split("a,b"), (V{"a", ",", "b"}));
  EXPECT_EQ(Regex("(-)|(\\+)").split("1-2+3"), (V{"1", "-", "", "2", "", "+", "3"}));
  EXPECT_EQ(Regex(",").split("a,b,c", 1), (V{"a", "b,c"}));
  EXPECT_EQ(Regex("x*").split("axbc"), (V{"", "a", "", "b", "c", ""}));
  EXPECT_EQ(Regex("\\s+").split(""), (V{""}));
}

// \s and \S mean exactly the white space of text::is_space, outside and inside classes (plain and
// negated), for every code point of the first planes' blocks that hold white space and the edges.
TEST(Regex, WhiteSpaceIsTheTextSet) {
  const Regex space("\\s"), non_space("\\S"), in_class("[\\s]"), non_in_class("[\\S]"),
      negated("[^\\S]"), mixed("[a\\s]"), caseless("\\S", Regex::IgnoreCase);
  std::vector<char32_t> points;
  for (char32_t cp = 0; cp <= 0x3100; ++cp) points.push_back(cp);
  for (char32_t cp : {0xFEFFu, 0xFFFDu, 0x10000u, 0x10FFFFu}) points.push_back(cp);
  for (char32_t cp : points) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string s;
    text::append_utf8(s, cp);
    const bool ws = text::is_space(cp);
    ASSERT_EQ(space.fullmatch(s).has_value(), ws) << std::hex << static_cast<unsigned>(cp);
    ASSERT_EQ(in_class.fullmatch(s).has_value(), ws) << std::hex << static_cast<unsigned>(cp);
    ASSERT_EQ(negated.fullmatch(s).has_value(), ws) << std::hex << static_cast<unsigned>(cp);
    ASSERT_EQ(mixed.fullmatch(s).has_value(), ws || cp == 'a') << std::hex << static_cast<unsigned>(cp);
    ASSERT_EQ(non_space.fullmatch(s).has_value(), !ws) << std::hex << static_cast<unsigned>(cp);
    ASSERT_EQ(non_in_class.fullmatch(s).has_value(), !ws) << std::hex << static_cast<unsigned>(cp);
    ASSERT_EQ(caseless.fullmatch(s).has_value(), !ws) << std::hex << static_cast<unsigned>(cp);
  }
  // The boundary characters inside a longer pattern: U+001F separates, U+180E does not.
  const Regex key("task_id\\s*=\\s*(\\w+)");
  EXPECT_EQ(key.search("task_id\x1f=abc")->group(1), "abc");
  EXPECT_FALSE(key.search("task_id\u180e=abc"));
  // Where \s is not an escape it stays as written.
  const struct {
    const char* pattern;
    unsigned flags;
    const char* input;
    bool found;
  } kept[] = {
      {"a\\\\s", 0, "a\\s", true},                 // escaped backslash, then s
      {"\\Q\\s[\\E\\s", 0, "\\s[ ", true},         // quoted text is literal
      {"[[:alpha:]\\s]+", 0, "ab c", true},          // POSIX name inside a class
      {"^[[:digit:]]\\s$", 0, "1\x1c", true},
      {"a # [ comment\n\\s b", Regex::Verbose, "a\x1f" "b", true},
  };
  for (const auto& c : kept) {
    EXPECT_EQ(Regex(c.pattern, c.flags).fullmatch(c.input).has_value(), c.found) << c.pattern;
  }
}

TEST(Regex, InvalidPatternsThrow) {
  for (const char* bad : {"(", "[a-", "a{2,1}", "\\", "(?P<n>a)(?P<n>b)", "(?<=a+)b"}) {
    EXPECT_THROW(Regex{bad}, RegexError) << bad;
  }
}

TEST(Regex, LargeAndHostileInputsFinish) {
  std::string words;
  for (int i = 0; i < 4000; ++i) words += "word ";  // 20,000 characters
  EXPECT_EQ(Regex("\\s+").find_all(words).size(), 4000u);
  EXPECT_EQ(Regex("\\s+").replace(words, "").size(), 16000u);
  // Work that is linear in a long text is not cut by the backtracking bounds.
  std::string doc(3'000'000, 'z');
  doc += "\n### next";
  auto body = Regex("(?P<body>.*?)(?=\\n###\\s+|\\Z)", Regex::DotAll).match(doc);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->end(), 3'000'000u);
  std::string items;
  for (int i = 0; i < 200'000; ++i) items += "ab";
  EXPECT_TRUE(Regex("(?:ab)*").fullmatch(items));
  // Exponential backtracking stops at the match limit and reads as no match.
  EXPECT_FALSE(Regex("(a+)+$").search(std::string(40, 'a') + "b"));
  EXPECT_FALSE(Regex("(x+x+)+y").search(std::string(5000, 'x')));
}

}  // namespace
}  // namespace morvat
