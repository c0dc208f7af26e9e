#pragma once
// Small readings of values, file names and URLs that the helper topics share.
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvat::helpers {

// "" for an empty value (missing, null, false, 0, "", [], {}), else its ordinary text form.
std::string value_text(const Json* v);
std::string value_text(const Json& v);
// value_text of a member of an object ("" when v is not an object or lacks the key).
std::string member_text(const Json& v, std::string_view key);

// The last segment of a path: what follows the last "/" or "\" (names from the front end may
// carry either separator).
std::string_view last_path_segment(std::string_view path);

// Lower-cased extension with its dot, from the last segment only: "a.PNG" -> ".png",
// "dir.d/a" -> "", ".png" -> "" and "..png" -> "" (dots that only begin a name do not count),
// "a.png?x=1" -> ".png?x=1" (nothing is cut).
std::string file_extension(std::string_view path);

// A URL split the lenient way (nothing is validated, nothing fails): scheme (lower-cased) only
// when the text starts with a letter followed by letters, digits, "+", "-" or "." and a ":";
// netloc only after "//"; then path, query and fragment.
struct UrlParts {
  std::string scheme;
  std::string netloc;
  std::string path;
  std::string query;
  std::string fragment;
};
UrlParts split_url(std::string_view url);

// Stepping through UTF-8 text without decoding all of it: the byte length of the code point at
// `pos` (1 for a stray byte), the code point itself (U+FFFD when invalid), and the start of the
// code point that ends at `end`.
std::size_t cp_width_at(std::string_view s, std::size_t pos);
char32_t cp_at(std::string_view s, std::size_t pos);
std::size_t cp_start_before(std::string_view s, std::size_t end);

// A character that may stand for itself in a regular expression is kept; others are escaped.
std::string regex_escape(std::string_view literal);

}  // namespace morvat::helpers
