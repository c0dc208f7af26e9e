/*
 * Runs tables of literal inputs through the UTF-8, white space, splitting, case, replacement and
 * percent-coding helpers and compares the results with hand-written ones. Each test builds its own
 * data, so the tests share no state and may run in any order. Where two helpers must agree, one is
 * checked against the other, as collapse_ws is against the joined words of split_ws. A message
 * after << tells which row failed, since the rows of a loop share one source line.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace morvat::text {
namespace {

using Strings = std::vector<std::string>;

TEST(TextUtf8, ValidationAndReplacement) {
  struct Case {
    std::string input;
    bool valid;
    std::string sanitized;
    std::size_t length;  // code points, invalid subparts counting one each
  };
  const std::string R = "\xEF\xBF\xBD";
  // Literals such as "a\xFF" "b" are split because a hex escape takes every hex digit that
  // follows; unsplit, the b would become part of the escape.
  const Case cases[] = {
      {"", true, "", 0},
      {"abc", true, "abc", 3},
      {"é中😀", true, "é中😀", 3},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF", 1},  // U+10FFFF
      {"a\xFF" "b", false, "a" + R + "b", 3},
      {"\x80", false, R, 1},                                // lone continuation
      {"\xC0\xAF", false, R + R, 2},                        // overlong: both bytes bad
      {"\xE2\x82", false, R, 1},                            // truncated: one maximal subpart
      {"\xE2\x82" "a", false, R + "a", 2},
      {"\xED\xA0\x80", false, R + R + R, 3},                // encoded surrogate
      {"\xF4\x90\x80\x80", false, R + R + R + R, 4},        // above U+10FFFF
      {"\xF0\x9F\x98", false, R, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.input), c.valid) << c.input;
    EXPECT_EQ(sanitize_utf8(c.input), c.sanitized) << c.input;
    EXPECT_EQ(cp_length(c.input), c.length) << c.input;
    // Decoding to code points and encoding again must repair bad input exactly as sanitize_utf8
    // does, with one U+FFFD for each invalid subpart.
    EXPECT_EQ(to_utf8(to_u32(c.input)), c.sanitized) << c.input;
  }
}

TEST(TextUtf8, CutsNeverSplitASequence) {
  const std::string s = "a中😀b";
  struct Case {
    std::size_t start, count;
    std::string expected;
  };
  // Offsets and counts are in code points: the string has 4 of them in 9 bytes. {1, 2} therefore
  // takes the 7 bytes of the two middle characters, a count past the end is clamped as in {3, 5},
  // and a start at or past the end gives an empty string.
  const Case cases[] = {
      {0, 0, ""}, {0, 2, "a中"}, {1, 2, "中😀"}, {2, 1, "😀"}, {3, 5, "b"}, {4, 1, ""}, {9, 1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cp_slice(s, c.start, c.count), c.expected) << c.start << "+" << c.count;
  }
  EXPECT_EQ(cp_cut(s, 3), "a中😀");
  EXPECT_EQ(cp_cut(s, 100), s);
}

TEST(TextSpace, TrimSplitCollapse) {
  struct Case {
    std::string input;
    std::string trimmed;
    Strings words;
  };
  // Trimming leaves the white space between words as it was, whatever its kind, while splitting
  // drops it and yields no empty words. Input of white space alone therefore has no words at all.
  const Case cases[] = {
      {"", "", {}},
      {" \t\n\r\v\f", "", {}},
      {"\x1c a\xE3\x80\x80" "b\xE2\x80\xA8" "c\xC2\x85 ", "a\xE3\x80\x80" "b\xE2\x80\xA8" "c", {"a", "b", "c"}},
      {"\xC2\xA0x\xE2\x80\x8A", "x", {"x"}},                              // NBSP, hair space
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B", {"\xE2\x80\x8Bx\xE2\x80\x8B"}},  // ZWSP is no space
      {"\xE1\x9A\x80 a  b \xE2\x81\x9F", "a  b", {"a", "b"}},             // U+1680, U+205F
      {"  中 文 ", "中 文", {"中", "文"}},
      {"\xFF \xFF", "\xFF \xFF", {"\xFF", "\xFF"}},                      // invalid bytes are no space
      {" \xE3\x80", "\xE3\x80", {"\xE3\x80"}},                          // truncated tail is kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.input), c.trimmed) << c.input;
    EXPECT_EQ(split_ws(c.input), c.words) << c.input;
    // Collapsing equals joining the words with one ASCII space, so outer white space disappears
    // and a blank input becomes empty.
    EXPECT_EQ(collapse_ws(c.input), join(c.words, " ")) << c.input;
  }
  EXPECT_EQ(ltrim("  a  "), "a  ");
  EXPECT_EQ(rtrim("  a  "), "  a");
  EXPECT_EQ(trim_chars("/a/b//", "/"), "a/b");
  EXPECT_EQ(trim_chars("///", "/"), "");
}

TEST(TextSpace, SpaceSet) {
  for (char32_t cp : {0x09, 0x0D, 0x1C, 0x1F, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029,
                      0x202F, 0x205F, 0x3000}) {
    // The cast makes the stream print a hex number; a char32_t has no usable operator<< on a
    // narrow stream in C++20.
    EXPECT_TRUE(is_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  // Mostly the neighbours of accepted ranges: 0x08 and 0x0E enclose 0x09 to 0x0D, 0x1B and 0x21
  // enclose 0x1C to 0x20, and 0x200B follows 0x200A.
  for (char32_t cp : {0x08, 0x0E, 0x1B, 0x21, 0x84, 0x200B, 0x180E, 0xFEFF}) {
    EXPECT_FALSE(is_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(TextSplit, ExactSeparatorAndLines) {
  EXPECT_EQ(split("a,b,,c", ","), (Strings{"a", "b", "", "c"}));
  // An exact separator gives one field more than it has matches, so empty input still has one
  // field, and "abab" cut at "ab" has three.
  EXPECT_EQ(split("", ","), (Strings{""}));
  EXPECT_EQ(split("abab", "ab"), (Strings{"", "", ""}));
  // An empty separator is refused here, whereas replace_all accepts an empty pattern.
  EXPECT_THROW(split("a", ""), std::invalid_argument);

  struct Case {
    std::string input;
    bool keepends;
    Strings lines;
  };
  // A line break ends a line and does not open another, so "\n" is one empty line and a final
  // break adds none. "\r\n" counts as one break, but "\r\r" as two.
  const Case cases[] = {
      {"", false, {}},
      {"x", false, {"x"}},
      {"\n", false, {""}},
      {"a\r\n\nb\n", true, {"a\r\n", "\n", "b\n"}},
      {"a\r\n\nb\n", false, {"a", "", "b"}},
      {"a\nb\r\nc\rd\ve\ff\x1cg\x1dh\x1ei\xC2\x85j\xE2\x80\xA8k\xE2\x80\xA9l", false,
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}},
      {"a\r\rb", true, {"a\r", "\r", "b"}},
      {"a\x1f" "b", false, {"a\x1f" "b"}},  // unit separator is white space, not a line break
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitlines(c.input, c.keepends), c.lines) << c.input;
  }
  EXPECT_TRUE(has_line_break("a\xE2\x80\xA9"));
  EXPECT_FALSE(has_line_break("a\tb"));
}

TEST(TextCase, FullMappings) {
  struct Case {
    std::string input, lower, upper, folded;
  };
  // Mappings may change the length, as ß becomes SS, so offsets into the input do not hold in the
  // result. Lowercasing sigma depends on its neighbours: it takes the final form only after a
  // cased letter and with none following. Folding ignores position, which lets differently placed
  // sigmas compare equal. Invalid bytes come out as U+FFFD.
  const Case cases[] = {
      {"Straße", "straße", "STRASSE", "strasse"},
      {"İ", "i\xCC\x87", "İ", "i\xCC\x87"},
      {"ﬁ", "ﬁ", "FI", "fi"},
      {"ẞ", "ß", "ẞ", "ss"},
      {"ǅ", "ǆ", "Ǆ", "ǆ"},
      {"ᾳ", "ᾳ", "ΑΙ", "αι"},
      {"ΑΣ", "ας", "ΑΣ", "ασ"},          // final sigma
      {"ΑΣ Β", "ας β", "ΑΣ Β", "ασ β"},
      {"ΑΣΑ", "ασα", "ΑΣΑ", "ασα"},
      {"Σ", "σ", "Σ", "σ"},              // nothing cased before it
      {"中文 ABC", "中文 abc", "中文 ABC", "中文 abc"},
      {"a\xFF", "a\xEF\xBF\xBD", "A\xEF\xBF\xBD", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower(c.input), c.lower) << c.input;
    EXPECT_EQ(upper(c.input), c.upper) << c.input;
    EXPECT_EQ(casefold(c.input), c.folded) << c.input;
  }
  // Letters outside ASCII are left alone, so À keeps its case.
  EXPECT_EQ(ascii_lower("ÀBC"), "Àbc");
  EXPECT_TRUE(iequals_ascii("Content-Type", "content-TYPE"));
  // A common prefix is not enough; the lengths must match too.
  EXPECT_FALSE(iequals_ascii("a", "ab"));
}

TEST(TextReplace, EmptyPatternSurroundsEveryCharacter) {
  // An empty pattern matches before each character and once at the end, so 3 characters receive 4
  // dashes.
  EXPECT_EQ(replace_all("abc", "", "-"), "-a-b-c-");
  EXPECT_EQ(replace_all("", "", "-"), "-");
  // The gaps lie between code points, not bytes; inserting by bytes would break both sequences.
  EXPECT_EQ(replace_all("中文", "", "|"), "|中|文|");
  // Matches are taken from the left and do not overlap: the first two letters become b and the
  // third is left over.
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
}

TEST(TextPercent, EncodeAndDecode) {
  struct EncodeCase {
    std::string input, safe, expected;
  };
  // Escaping works on UTF-8 bytes, so é needs two escapes. The safe argument adds to the
  // characters that stay anyway, such as ~_.-, and a slash is kept only when listed there.
  const EncodeCase encode[] = {
      {"a b/c?d=é&~_.-", "/", "a%20b/c%3Fd%3D%C3%A9%26~_.-"},
      {"a/b", "", "a%2Fb"},
      {"a b:c", ":", "a%20b:c"},
      {"中", "/", "%E4%B8%AD"},
      {"%", "/", "%25"},
  };
  for (const auto& c : encode) EXPECT_EQ(percent_encode(c.input, c.safe), c.expected) << c.input;

  struct DecodeCase {
    std::string input;
    bool plus;
    std::string expected;
  };
  const std::string R = "\xEF\xBF\xBD";
  // A broken escape stays literal and decoding goes on after it: in the first row %zz and %4
  // remain, %41 becomes A, and the lone % before the last %41 is kept. The decoded bytes are then
  // repaired as UTF-8. With plus set, a literal + becomes a space, but the + that comes from %2B
  // must stay.
  const DecodeCase decode[] = {
      {"%E4%B8%AD%zz%4%41%%41", false, "中%zz%4A%A"},
      {"%e4%b8%ad", false, "中"},
      {"%C3", false, R},
      {"%C3é", false, R + "é"},
      {"%ed%a0%80", false, R + R + R},
      {"a+b%2B", true, "a b+"},
      {"a+b", false, "a+b"},
      {"100%", false, "100%"},
  };
  for (const auto& c : decode) EXPECT_EQ(percent_decode(c.input, c.plus), c.expected) << c.input;

  // Bytes as they are (a data URL's binary data), or nothing for a broken escape.
  const std::pair<std::string, std::optional<std::string>> bytes[] = {
      {"%89PNG%0d%0A%00+x", std::string("\x89PNG\r\n\0+x", 9)},
      {"%C3", std::string("\xC3")},
      {"", std::string()},
      {"%zz", std::nullopt},
      {"ab%4", std::nullopt},
      {"100%", std::nullopt},
  };
  // This variant neither repairs UTF-8 nor turns + into a space, and one broken escape rejects the
  // whole input. Empty input is a valid empty result, distinct from nullopt.
  for (const auto& [input, expected] : bytes) EXPECT_EQ(percent_decode_bytes(input), expected) << input;
}

TEST(TextClasses, PrintableAndDecimal) {
  for (char32_t cp : {U' ', U'a', U'é', U'中', U'😀'}) EXPECT_TRUE(is_printable(cp));
  // Apart from controls, this covers spaces other than U+0020, the invisible soft hyphen and zero
  // width space, a private use character and an unassigned one.
  for (char32_t cp : {0x00, 0x7F, 0x85, 0xA0, 0xAD, 0x200B, 0x2028, 0x3000, 0xE000, 0x0378}) {
    EXPECT_FALSE(is_printable(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  struct Case {
    char32_t cp;
    int value;
  };
  // Only decimal digits of a script count. Superscript two and the ideograph for five have numeric
  // meaning but are no such digits, so they give -1.
  const Case digits[] = {{U'0', 0}, {U'9', 9}, {U'５', 5}, {U'٣', 3}, {0x1D7D8, 0}, {0x1D7E1, 9},
                         {U'a', -1}, {U'²', -1}, {U'五', -1}};
  for (const auto& c : digits) EXPECT_EQ(decimal_value(c.cp), c.value) << std::hex << static_cast<unsigned>(c.cp);
}

}  // namespace
}  // namespace morvat::text
