#pragma once
// Text helpers. All text is UTF-8; lengths and cuts count code points; the white-space set and the
// line-break set are those of the formats' reference behaviour.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morvat::text {

bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD (one per maximal invalid subpart).
std::string sanitize_utf8(std::string_view s);

// Decoding/encoding single code points; decode of invalid input yields U+FFFD per bad byte.
std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);
void append_utf8(std::string& out, char32_t cp);

std::size_t cp_length(std::string_view s);                       // number of code points
std::string cp_cut(std::string_view s, std::size_t max_cps);     // first max_cps code points
std::string cp_slice(std::string_view s, std::size_t start, std::size_t count);

// U+0009-000D, U+001C-001F, U+0020, U+0085, U+00A0, U+1680, U+2000-200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
bool is_space(char32_t cp);
std::string_view trim(std::string_view s);
std::string_view ltrim(std::string_view s);
std::string_view rtrim(std::string_view s);
// Trims only the given ASCII characters (like strip("chars")).
std::string_view trim_chars(std::string_view s, std::string_view chars);
std::vector<std::string> split_ws(std::string_view s);           // split on runs of white space
std::string collapse_ws(std::string_view s);                     // runs -> one " ", trimmed
std::vector<std::string> split(std::string_view s, std::string_view sep);  // exact separator
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Line breaks: \n, \r, \r\n, \v, \f, \x1c, \x1d, \x1e, U+0085, U+2028, U+2029.
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);
bool has_line_break(std::string_view s);

// Unicode case mapping (full mappings where they exist).
std::string lower(std::string_view s);
std::string upper(std::string_view s);
std::string casefold(std::string_view s);
std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// Percent-encoding as the reference `quote`: unreserved ASCII letters, digits, "_.-~" and the
// characters of `safe` stay; everything else becomes %XX (upper-case hex) of its UTF-8 bytes.
std::string percent_encode(std::string_view s, std::string_view safe = "/");
// Decodes %XX (either case); malformed escapes stay as they are. plus_as_space for forms.
std::string percent_decode(std::string_view s, bool plus_as_space = false);

}  // namespace morvat::text
