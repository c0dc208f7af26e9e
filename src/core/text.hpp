#pragma once
// Text helpers. All text is UTF-8; lengths and cuts count code points; the white-space set and the
// line-break set are those of the formats' reference behaviour.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvat::text {

// One decoded code point. An invalid sequence decodes as U+FFFD with `valid` false; its length
// is its maximal invalid subpart (the lead byte and the continuation bytes that still fitted),
// at least 1, which is how the reference decoder counts replacements.
struct Decoded {
  char32_t cp;
  std::size_t length;
  bool valid;
};

// Decodes the code point starting at s[pos] (pos < s.size()). Strict: no overlong forms,
// no surrogates, nothing above U+10FFFF.
inline Decoded decode_one(std::string_view s, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const std::size_t avail = s.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {U'\uFFFD', 1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= avail) return {U'\uFFFD', i, false};
    const unsigned char b = p[i];
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return {U'\uFFFD', i, false};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {cp, need + 1, true};
}

bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD (one per maximal invalid subpart).
std::string sanitize_utf8(std::string_view s);

// Decoding/encoding whole texts; invalid input decodes as U+FFFD as decode_one does.
std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);
void append_utf8(std::string& out, char32_t cp);

std::size_t cp_length(std::string_view s);                       // number of code points
std::string cp_cut(std::string_view s, std::size_t max_cps);     // first max_cps code points
std::string cp_slice(std::string_view s, std::size_t start, std::size_t count);

// U+0009-000D, U+001C-001F, U+0020, U+0085, U+00A0, U+1680, U+2000-200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
bool is_space(char32_t cp);
// Printable as the reference repr() sees it: not a control, format, surrogate, private-use,
// unassigned or separator character, except the ASCII space.
bool is_printable(char32_t cp);
// Value 0-9 of a Unicode decimal digit (general category Nd, any script), else -1.
int decimal_value(char32_t cp);
std::string_view trim(std::string_view s);
std::string_view ltrim(std::string_view s);
std::string_view rtrim(std::string_view s);
// Trims only the given ASCII characters (like strip("chars")).
std::string_view trim_chars(std::string_view s, std::string_view chars);
std::vector<std::string> split_ws(std::string_view s);           // split on runs of white space
std::string collapse_ws(std::string_view s);                     // runs -> one " ", trimmed
// Splits on an exact separator ("" gives [""]); an empty separator throws std::invalid_argument.
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Line breaks: \n, \r, \r\n, \v, \f, \x1c, \x1d, \x1e, U+0085, U+2028, U+2029.
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);
bool has_line_break(std::string_view s);

// Unicode case mapping with the full (one-to-many) mappings: upper("ß") is "SS", lower("İ") is
// "i̇", and a final capital sigma lowers to "ς". Invalid UTF-8 is replaced first.
std::string lower(std::string_view s);
std::string upper(std::string_view s);
std::string casefold(std::string_view s);
std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
// Like the reference str.replace: an empty `from` inserts `to` around every code point.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// Percent-encoding as the reference `quote`: unreserved ASCII letters, digits, "_.-~" and the
// characters of `safe` stay; everything else becomes %XX (upper-case hex) of its UTF-8 bytes.
std::string percent_encode(std::string_view s, std::string_view safe = "/");
// Decodes %XX (either case); malformed escapes stay as they are; decoded bytes that are not
// valid UTF-8 become U+FFFD. plus_as_space for forms.
std::string percent_decode(std::string_view s, bool plus_as_space = false);
// Decodes %XX (either case) into the bytes as they are, whatever they are (binary data, as a
// data URL carries it); nullopt for a "%" not followed by two hex digits.
std::optional<std::string> percent_decode_bytes(std::string_view s);

// Replaces HTML character references by their characters, as the HTML standard reads them in
// text: named ones (also the legacy names without ";", by the longest known prefix), decimal and
// hexadecimal ones (NUL, surrogates and numbers past U+10FFFF give U+FFFD, 0x80-0x9F are read as
// Windows-1252, non-characters and most controls vanish). Anything else stays as it is.
std::string html_unescape(std::string_view s);

// Strict GB18030 to UTF-8; nullopt when the bytes are not valid GB18030 (a sequence cut at the
// end included).
std::optional<std::string> decode_gb18030(std::string_view bytes);

}  // namespace morvat::text
