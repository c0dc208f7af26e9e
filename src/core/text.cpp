/*
 * Implements the UTF-8 helpers: validation, conversion, slicing by code point, trimming,
 * splitting, case mapping and percent-coding. Multi-byte characters are mostly read through
 * decode_one, which reports U+FFFD and a length of at least 1 for a broken sequence, so loops that
 * advance by that length still reach the end of malformed text. Slicing, trimming and splitting
 * carry such bytes along unchanged, while sanitize_utf8, to_u32 and the Unicode case functions
 * turn them into U+FFFD. utf8proc supplies categories and one-to-one case mappings; a table and a
 * context check add the mappings that depend on more than one code point. There is no shared
 * mutable state; the trim functions return views into the caller's buffer, which must outlive
 * them.
 */
#include "core/text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace morvat::text {
namespace {

constexpr char32_t kReplacement = U'\uFFFD';

// Code points whose upper-case form is more than one character (unconditional full mappings).
struct UpperSpecial {
  char32_t cp;
  std::array<char32_t, 3> to;  // zero-padded
};
// Entries must stay in ascending order of cp, because find_upper_special does a binary search. A
// zero in `to` marks an unused slot, which upper skips.
constexpr UpperSpecial kUpperSpecial[] = {
    {0x00DF, {0x0053, 0x0053, 0x0000}}, {0x0149, {0x02BC, 0x004E, 0x0000}}, {0x01F0, {0x004A, 0x030C, 0x0000}},
    {0x0390, {0x0399, 0x0308, 0x0301}}, {0x03B0, {0x03A5, 0x0308, 0x0301}}, {0x0587, {0x0535, 0x0552, 0x0000}},
    {0x1E96, {0x0048, 0x0331, 0x0000}}, {0x1E97, {0x0054, 0x0308, 0x0000}}, {0x1E98, {0x0057, 0x030A, 0x0000}},
    {0x1E99, {0x0059, 0x030A, 0x0000}}, {0x1E9A, {0x0041, 0x02BE, 0x0000}}, {0x1F50, {0x03A5, 0x0313, 0x0000}},
    {0x1F52, {0x03A5, 0x0313, 0x0300}}, {0x1F54, {0x03A5, 0x0313, 0x0301}}, {0x1F56, {0x03A5, 0x0313, 0x0342}},
    {0x1F80, {0x1F08, 0x0399, 0x0000}}, {0x1F81, {0x1F09, 0x0399, 0x0000}}, {0x1F82, {0x1F0A, 0x0399, 0x0000}},
    {0x1F83, {0x1F0B, 0x0399, 0x0000}}, {0x1F84, {0x1F0C, 0x0399, 0x0000}}, {0x1F85, {0x1F0D, 0x0399, 0x0000}},
    {0x1F86, {0x1F0E, 0x0399, 0x0000}}, {0x1F87, {0x1F0F, 0x0399, 0x0000}}, {0x1F88, {0x1F08, 0x0399, 0x0000}},
    {0x1F89, {0x1F09, 0x0399, 0x0000}}, {0x1F8A, {0x1F0A, 0x0399, 0x0000}}, {0x1F8B, {0x1F0B, 0x0399, 0x0000}},
    {0x1F8C, {0x1F0C, 0x0399, 0x0000}}, {0x1F8D, {0x1F0D, 0x0399, 0x0000}}, {0x1F8E, {0x1F0E, 0x0399, 0x0000}},
    {0x1F8F, {0x1F0F, 0x0399, 0x0000}}, {0x1F90, {0x1F28, 0x0399, 0x0000}}, {0x1F91, {0x1F29, 0x0399, 0x0000}},
    {0x1F92, {0x1F2A, 0x0399, 0x0000}}, {0x1F93, {0x1F2B, 0x0399, 0x0000}}, {0x1F94, {0x1F2C, 0x0399, 0x0000}},
    {0x1F95, {0x1F2D, 0x0399, 0x0000}}, {0x1F96, {0x1F2E, 0x0399, 0x0000}}, {0x1F97, {0x1F2F, 0x0399, 0x0000}},
    {0x1F98, {0x1F28, 0x0399, 0x0000}}, {0x1F99, {0x1F29, 0x0399, 0x0000}}, {0x1F9A, {0x1F2A, 0x0399, 0x0000}},
    {0x1F9B, {0x1F2B, 0x0399, 0x0000}}, {0x1F9C, {0x1F2C, 0x0399, 0x0000}}, {0x1F9D, {0x1F2D, 0x0399, 0x0000}},
    {0x1F9E, {0x1F2E, 0x0399, 0x0000}}, {0x1F9F, {0x1F2F, 0x0399, 0x0000}}, {0x1FA0, {0x1F68, 0x0399, 0x0000}},
    {0x1FA1, {0x1F69, 0x0399, 0x0000}}, {0x1FA2, {0x1F6A, 0x0399, 0x0000}}, {0x1FA3, {0x1F6B, 0x0399, 0x0000}},
    {0x1FA4, {0x1F6C, 0x0399, 0x0000}}, {0x1FA5, {0x1F6D, 0x0399, 0x0000}}, {0x1FA6, {0x1F6E, 0x0399, 0x0000}},
    {0x1FA7, {0x1F6F, 0x0399, 0x0000}}, {0x1FA8, {0x1F68, 0x0399, 0x0000}}, {0x1FA9, {0x1F69, 0x0399, 0x0000}},
    {0x1FAA, {0x1F6A, 0x0399, 0x0000}}, {0x1FAB, {0x1F6B, 0x0399, 0x0000}}, {0x1FAC, {0x1F6C, 0x0399, 0x0000}},
    {0x1FAD, {0x1F6D, 0x0399, 0x0000}}, {0x1FAE, {0x1F6E, 0x0399, 0x0000}}, {0x1FAF, {0x1F6F, 0x0399, 0x0000}},
    {0x1FB2, {0x1FBA, 0x0399, 0x0000}}, {0x1FB3, {0x0391, 0x0399, 0x0000}}, {0x1FB4, {0x0386, 0x0399, 0x0000}},
    {0x1FB6, {0x0391, 0x0342, 0x0000}}, {0x1FB7, {0x0391, 0x0342, 0x0399}}, {0x1FBC, {0x0391, 0x0399, 0x0000}},
    {0x1FC2, {0x1FCA, 0x0399, 0x0000}}, {0x1FC3, {0x0397, 0x0399, 0x0000}}, {0x1FC4, {0x0389, 0x0399, 0x0000}},
    {0x1FC6, {0x0397, 0x0342, 0x0000}}, {0x1FC7, {0x0397, 0x0342, 0x0399}}, {0x1FCC, {0x0397, 0x0399, 0x0000}},
    {0x1FD2, {0x0399, 0x0308, 0x0300}}, {0x1FD3, {0x0399, 0x0308, 0x0301}}, {0x1FD6, {0x0399, 0x0342, 0x0000}},
    {0x1FD7, {0x0399, 0x0308, 0x0342}}, {0x1FE2, {0x03A5, 0x0308, 0x0300}}, {0x1FE3, {0x03A5, 0x0308, 0x0301}},
    {0x1FE4, {0x03A1, 0x0313, 0x0000}}, {0x1FE6, {0x03A5, 0x0342, 0x0000}}, {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0399, 0x0000}}, {0x1FF3, {0x03A9, 0x0399, 0x0000}}, {0x1FF4, {0x038F, 0x0399, 0x0000}},
    {0x1FF6, {0x03A9, 0x0342, 0x0000}}, {0x1FF7, {0x03A9, 0x0342, 0x0399}}, {0x1FFC, {0x03A9, 0x0399, 0x0000}},
    {0xFB00, {0x0046, 0x0046, 0x0000}}, {0xFB01, {0x0046, 0x0049, 0x0000}}, {0xFB02, {0x0046, 0x004C, 0x0000}},
    {0xFB03, {0x0046, 0x0046, 0x0049}}, {0xFB04, {0x0046, 0x0046, 0x004C}}, {0xFB05, {0x0053, 0x0054, 0x0000}},
    {0xFB06, {0x0053, 0x0054, 0x0000}}, {0xFB13, {0x0544, 0x0546, 0x0000}}, {0xFB14, {0x0544, 0x0535, 0x0000}},
    {0xFB15, {0x0544, 0x053B, 0x0000}}, {0xFB16, {0x054E, 0x0546, 0x0000}}, {0xFB17, {0x0544, 0x053D, 0x0000}},
};

// Returns a pointer into the static table, or nullptr when the code point has no multi-character
// upper-case form.
const UpperSpecial* find_upper_special(char32_t cp) {
  auto it = std::lower_bound(std::begin(kUpperSpecial), std::end(kUpperSpecial), cp,
                             [](const UpperSpecial& e, char32_t c) { return e.cp < c; });
  // lower_bound stops at the first entry not below cp, so the match has to be confirmed: 0x00E0
  // lands on the entry for 0x0149 and must give nullptr.
  return it != std::end(kUpperSpecial) && it->cp == cp ? it : nullptr;
}

utf8proc_category_t category(char32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp));
}

// "Cased" and "case-ignorable" as the final-sigma rule needs them.
bool is_cased(char32_t cp) {
  switch (category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
      return true;
    default: {
      auto c = static_cast<utf8proc_int32_t>(cp);
      // Some characters outside the letter categories still have case, such as the Roman numeral
      // U+2160, which lowers to U+2170. Having a different lower or upper form is enough to count.
      return utf8proc_tolower(c) != c || utf8proc_toupper(c) != c;
    }
  }
}

bool is_case_ignorable(char32_t cp) {
  switch (cp) {  // word-break MidLetter, MidNumLet and Single_Quote
    case 0x0027: case 0x002E: case 0x003A: case 0x00B7: case 0x0387: case 0x055F: case 0x05F4:
    case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52: case 0xFE55:
    case 0xFF07: case 0xFF0E: case 0xFF1A:
      return true;
    default:
      break;
  }
  switch (category(cp)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      return false;
  }
}

// Chooses the lower-case form of the capital sigma at s[i]. It is final when the nearest
// non-ignorable character before it is cased and the nearest one after it is not, or does not
// exist. In "ΟΔΟΣ" the last letter becomes ς; in "ΑΣ'Α" the apostrophe is skipped, a cased letter
// follows, and the result is σ. A sigma on its own has nothing cased before it and becomes σ.
char32_t lower_sigma(const std::u32string& s, std::size_t i) {
  std::size_t j = i;
  char32_t c = 0;
  // Needed because c still holds the last skipped character when the loop runs off the start. That
  // character may itself be cased, as some modifier letters are, and must not count.
  bool found = false;
  while (j > 0) {
    c = s[--j];
    if (!is_case_ignorable(c)) {
      found = true;
      break;
    }
  }
  bool final_sigma = found && is_cased(c);
  if (final_sigma) {
    std::size_t k = i + 1;
    while (k < s.size() && is_case_ignorable(s[k])) ++k;
    final_sigma = k == s.size() || !is_cased(s[k]);
  }
  return final_sigma ? U'\u03C2' : U'\u03C3';
}

// The length of the code point that ends at `end`, or 0 when the bytes before it are no valid one.
std::size_t last_cp_length(std::string_view s, std::size_t end) {
  // Requires end > 0, otherwise the subtraction wraps around. The walk back passes at most three
  // continuation bytes, since a UTF-8 sequence has at most four bytes.
  std::size_t start = end - 1;
  std::size_t back = 0;
  while (start > 0 && back < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start, ++back;
  Decoded d = decode_one(s, start);
  // The decoded character must end exactly at `end`. For C3 A9 80 the walk reaches C3, which
  // decodes with length 2, but 0 + 2 is not 3, so the stray 80 gives 0.
  return d.valid && start + d.length == end ? d.length : 0;
}

// Besides the usual blanks this accepts the separators 0x1C to 0x1F. line_break_at takes only 0x1C
// to 0x1E, so 0x1F is white space but does not end a line.
bool is_ascii_space(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F);
}

// Length of the white-space character at s[pos], or 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t pos) {
  auto c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) return is_ascii_space(c) ? 1 : 0;
  // A cheap filter that avoids decoding most non-ASCII text. It must cover the lead byte of every
  // non-ASCII character that is_space accepts: C2 for U+0085 and U+00A0, E1 for U+1680, E2 for the
  // U+20xx ones, E3 for U+3000.
  if (c != 0xC2 && c != 0xE1 && c != 0xE2 && c != 0xE3) return 0;  // lead bytes of the set
  Decoded d = decode_one(s, pos);
  return d.valid && is_space(d.cp) ? d.length : 0;
}

// Length of the line break at s[pos] (\r\n counts as one), or 0.
std::size_t line_break_at(std::string_view s, std::size_t pos) {
  // Matches raw bytes without decoding. Continuation bytes lie in 0x80 to 0xBF and match no case
  // here, so callers may step one byte at a time without finding a break inside a character.
  auto c = static_cast<unsigned char>(s[pos]);
  switch (c) {
    case '\r':
      return pos + 1 < s.size() && s[pos + 1] == '\n' ? 2 : 1;
    case '\n': case '\v': case '\f': case 0x1C: case 0x1D: case 0x1E:
      return 1;
    case 0xC2:
      return pos + 1 < s.size() && static_cast<unsigned char>(s[pos + 1]) == 0x85 ? 2 : 0;
    case 0xE2:
      if (pos + 2 < s.size() && static_cast<unsigned char>(s[pos + 1]) == 0x80) {
        auto c2 = static_cast<unsigned char>(s[pos + 2]);
        if (c2 == 0xA8 || c2 == 0xA9) return 3;
      }
      return 0;
    default:
      return 0;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // The negative result lets callers tell a non-digit from the digit 0.
  return -1;
}

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// ASCII bytes are skipped without a decode; the first invalid sequence ends the scan. An empty
// string is valid.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = decode_one(s, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // Copies a whole stretch of ASCII at once, so only non-ASCII characters go through decode_one.
    std::size_t run = i;
    while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80) ++run;
    out.append(s.substr(i, run - i));
    i = run;
    if (i >= s.size()) break;
    Decoded d = decode_one(s, i);
    if (d.valid) {
      out.append(s.substr(i, d.length));
    } else {
      // The output can outgrow the reserved size here, because one bad byte becomes the three
      // bytes of U+FFFD.
      append_utf8(out, kReplacement);
    }
    i += d.length;
  }
  return out;
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  // Each code point uses at least one byte, so the byte count is an upper bound and the string
  // never reallocates.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = decode_one(s, i);
    // No check of d.valid is needed, since decode_one already puts U+FFFD in cp for a broken
    // sequence.
    out.push_back(d.cp);
    i += d.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF have no valid UTF-8 form. Replacing them first keeps the
  // appended bytes valid and guarantees that the last branch needs no more than four bytes.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // The lead byte carries the top four bits and each following byte six more. U+20AC gives E0|2,
    // 80|02 and 80|2C, that is E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) append_utf8(out, cp);
  return out;
}

// Counts a broken sequence as one, so the result equals the length of to_u32 for the same input.
std::size_t cp_length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      i += decode_one(s, i).length;
    }
  }
  return n;
}

// Walks from the beginning, so the cost grows with start + count. Both loops also stop at the end
// of the text: a start past the end gives an empty string and a large count gives the rest. For
// "aéb" with start 1 and count 1, i goes from 1 to 3 and the two bytes of é are returned.
std::string cp_slice(std::string_view s, std::size_t start, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < start && i < s.size(); ++n) i += decode_one(s, i).length;
  std::size_t begin = i;
  for (std::size_t n = 0; n < count && i < s.size(); ++n) i += decode_one(s, i).length;
  return std::string(s.substr(begin, i - begin));
}

std::string cp_cut(std::string_view s, std::size_t max_cps) { return cp_slice(s, 0, max_cps); }

bool is_space(char32_t cp) {
  if (cp < 0x80) return is_ascii_space(static_cast<unsigned char>(cp));
  switch (cp) {
    case 0x0085: case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_printable(char32_t cp) {
  // The space must be accepted before the switch, because its category is ZS, which is rejected
  // below.
  if (cp == ' ') return true;
  if (cp > 0x10FFFF) return false;
  switch (category(cp)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

int decimal_value(char32_t cp) {
  if (cp >= '0' && cp <= '9') return static_cast<int>(cp - '0');
  if (cp < 0x80 || cp > 0x10FFFF || category(cp) != UTF8PROC_CATEGORY_ND) return -1;
  // Decimal digits come in contiguous runs of whole 0-9 sets.
  char32_t first = cp;
  while (first > 0 && category(first - 1) == UTF8PROC_CATEGORY_ND) --first;
  // Several sets can adjoin, so the distance from the start of the run is taken modulo 10. The
  // mathematical digits begin at U+1D7CE; U+1D7D9 is 11 places further and has the value 1.
  return static_cast<int>((cp - first) % 10);
}

std::string_view ltrim(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = space_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view rtrim(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    auto c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (!is_ascii_space(c)) break;
      --end;
      continue;
    }
    // Finds where the last multi-byte character starts before testing it. For 61 C2 A0 the length
    // is 2, space_at(s, 1) is also 2, and end drops to 1. Invalid bytes give 0 and stop the
    // trimming.
    std::size_t n = last_cp_length(s, end);
    if (n == 0 || space_at(s, end - n) != n) break;
    end -= n;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return rtrim(ltrim(s)); }

std::string_view trim_chars(std::string_view s, std::string_view chars) {
  std::size_t b = s.find_first_not_of(chars);
  // When every character is trimmed the result is an empty view at the end of s, so it still
  // points into the caller's buffer.
  if (b == std::string_view::npos) return s.substr(s.size());
  std::size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// Never yields empty pieces: leading, trailing and repeated white space is skipped, and blank
// input gives an empty vector.
std::vector<std::string> split_ws(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n;
    while (i < s.size() && (n = space_at(s, i)) > 0) i += n;
    if (i >= s.size()) break;
    std::size_t start = i;
    while (i < s.size() && space_at(s, i) == 0) {
      // Advancing by whole characters keeps i on a character boundary for the next space_at call.
      i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : decode_one(s, i).length;
    }
    out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string collapse_ws(std::string_view s) { return join(split_ws(s), " "); }

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  // find would match an empty separator at `start` every time and the loop below would never end.
  if (sep.empty()) throw std::invalid_argument("empty separator");
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t hit = s.find(sep, start);
    if (hit == std::string_view::npos) break;
    out.emplace_back(s.substr(start, hit - start));
    start = hit + sep.size();
  }
  // The remainder is added even when empty, so there is one more piece than there are separators:
  // "a,b," gives "a", "b" and "".
  out.emplace_back(s.substr(start));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::size_t total = 0;
  // Counts one separator too many for a non-empty list, which only makes the reservation slightly
  // larger.
  for (const auto& p : parts) total += p.size() + sep.size();
  std::string out;
  out.reserve(total);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::vector<std::string> splitlines(std::string_view s, bool keepends) {
  std::vector<std::string> out;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    std::size_t n = line_break_at(s, i);
    if (n == 0) {
      ++i;
      continue;
    }
    // `start` marks the beginning of the current line and i its break. For "a\r\nb", n is 2 at i =
    // 1, so the piece is "a", or "a\r\n" with keepends, and the next line starts at 3.
    out.emplace_back(s.substr(start, (keepends ? i + n : i) - start));
    i += n;
    start = i;
  }
  // Unlike split, a break at the very end adds no empty last line: "a\n" gives just "a", and an
  // empty string gives no lines.
  if (start < s.size()) out.emplace_back(s.substr(start));
  return out;
}

bool has_line_break(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (line_break_at(s, i) > 0) return true;
  }
  return false;
}

std::string lower(std::string_view s) {
  // Plain ASCII (most names and ids) needs no tables.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // The whole text is decoded up front because lower_sigma has to look at the characters on both
  // sides, in their original case.
  std::u32string cps = to_u32(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    char32_t cp = cps[i];
    if (cp == 0x0130) {  // the one unconditional one-to-many lower-case mapping
      // utf8proc_tolower can return only one code point, so this pair is written directly: i
      // followed by U+0307, whose UTF-8 bytes are CC 87.
      out.append("i\xCC\x87");
    } else if (cp == 0x03A3) {
      append_utf8(out, lower_sigma(cps, i));
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = decode_one(s, i);
    i += d.length;
    if (d.cp < 0x80) {
      char c = static_cast<char>(d.cp);
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
    } else if (const UpperSpecial* sp = find_upper_special(d.cp)) {
      for (char32_t t : sp->to) {
        if (t != 0) append_utf8(out, t);
      }
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(d.cp))));
    }
  }
  return out;
}

// Folds case without normalizing, so é as one code point and as e plus a combining accent stay
// different. Use it for comparing text rather than for display.
std::string casefold(std::string_view s) {
  // utf8proc_map reports an error for invalid UTF-8, so broken sequences are replaced beforehand
  // instead of making this throw.
  std::string clean = sanitize_utf8(s);
  utf8proc_uint8_t* mapped = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(clean.data()),
                                    static_cast<utf8proc_ssize_t>(clean.size()), &mapped,
                                    UTF8PROC_CASEFOLD);
  if (n < 0) throw std::runtime_error(utf8proc_errmsg(n));
  // utf8proc_map allocates the result with malloc and the caller must free it. Taking ownership
  // before the string is built releases the buffer even if that construction throws.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, &std::free);
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
}

// Bytes from 0x80 up are left alone, so UTF-8 sequences and the length are preserved: É stays É.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  // ASCII folding never changes the length, so strings of different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  // Handled apart because find would match an empty `from` without advancing. "ab" with "-" gives
  // "-a-b-", and an empty s gives `to` once.
  if (from.empty()) {
    out.append(to);
    for (std::size_t i = 0; i < s.size();) {
      std::size_t n = decode_one(s, i).length;
      out.append(s.substr(i, n));
      out.append(to);
      i += n;
    }
    return out;
  }
  std::size_t start = 0;
  while (true) {
    std::size_t hit = s.find(from, start);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(start, hit - start));
    out.append(to);
    // Continues after the match in the input, so matches do not overlap and inserted text is not
    // searched again: replacing "aa" by "b" in "aaa" gives "ba".
    start = hit + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string percent_encode(std::string_view s, std::string_view safe) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3 / 2);
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // A "%" in the input is itself escaped to %25 unless `safe` contains it. The c < 0x80 test
    // means that bytes of a non-ASCII character are escaped even when `safe` contains them, so é
    // always becomes %C3%A9.
    if (is_ascii_alnum(c) || c == '_' || c == '.' || c == '-' || c == '~' ||
        (c < 0x80 && safe.find(ch) != std::string_view::npos)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::optional<std::string> percent_decode_bytes(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      bytes.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the string: "%41" passes with 2 < 3, while "%4" fails with 2 >=
    // 2.
    if (i + 2 >= s.size()) return std::nullopt;
    const int high = hex_value(s[i + 1]), low = hex_value(s[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return bytes;
}

std::string percent_decode(std::string_view s, bool plus_as_space) {
  // Declared outside the if because s may be redirected to view it and is read until the end of
  // the function.
  std::string clean;
  if (!is_valid_utf8(s)) {
    // Raw invalid bytes are replaced before decoding so that they cannot join with decoded ones: a
    // raw C3 followed by %A9 gives U+FFFD twice, not é.
    clean = sanitize_utf8(s);
    s = clean;
  }
  std::string bytes;
  bytes.reserve(s.size());
  bool decoded_any = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Decoded bytes bypass the plus handling below, so "%2B" gives a literal "+" even with
        // plus_as_space.
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        decoded_any = true;
        continue;
      }
    }
    // A malformed escape puts out only its "%", and scanning resumes at the next character, so
    // "%%41" gives "%A".
    bytes.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  // Escapes can produce invalid UTF-8, for example "%FF", so the result is checked again. Without
  // any decoded escape the bytes are still the valid input, apart from plus signs turned into
  // spaces.
  return decoded_any ? sanitize_utf8(bytes) : bytes;
}

}  // namespace morvat::text
