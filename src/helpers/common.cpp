/*
 * Reduces loosely typed JSON values, paths, URLs and UTF-8 bytes to plain strings and positions,
 * answering malformed input with an empty or fallback result. The value readers all end in the
 * pointer form of value_text, so a missing key and an empty value look the same to callers.
 * Stepping through text rests on cp_width_at, which the other two code point functions use to
 * decide what counts as one character.
 */
#include "helpers/common.hpp"

#include "core/text.hpp"
#include "core/value.hpp"

namespace morvat::helpers {

std::string value_text(const Json* v) {
  if (value::is_empty(v)) return {};
  return value::text_form(*v);
}

std::string value_text(const Json& v) { return value_text(&v); }

std::string member_text(const Json& v, std::string_view key) { return value_text(value::get(v, key)); }

// The view points into the caller's text and must not outlive it. A path that ends in a separator
// gives "".
std::string_view last_path_segment(std::string_view path) {
  std::size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string file_extension(std::string_view path) {
  std::string_view name = last_path_segment(path);
  std::size_t first = name.find_first_not_of('.');
  if (first == std::string_view::npos) return {};
  std::size_t dot = name.rfind('.');
  // For "..png" `first` is 2 and `dot` is 1, so there is no extension. "a." passes and gives ".".
  if (dot == std::string_view::npos || dot < first) return {};
  return text::lower(name.substr(dot));
}

namespace {
bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}
}  // namespace

UrlParts split_url(std::string_view url) {
  UrlParts parts;
  std::string_view rest = url;
  std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'))) {
    bool ok = true;
    for (std::size_t i = 0; i < colon; ++i) ok = ok && is_scheme_char(rest[i]);
    if (ok) {
      parts.scheme = text::ascii_lower(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?#");
    if (end == std::string_view::npos) end = rest.size();
    parts.netloc = std::string(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // The fragment must be cut before the query, so that a "?" after the "#" stays in the fragment.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    parts.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  parts.path = std::string(rest);
  return parts;
}

// Inside the text the result is at least 1, even for broken bytes, so a loop that adds it always
// advances. Only bit patterns are checked; overlong forms pass.
std::size_t cp_width_at(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return 0;
  auto c = static_cast<unsigned char>(s[pos]);
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // Keeps the loop below from reading past the end when a sequence is cut short.
  if (pos + len > s.size()) return 1;
  for (std::size_t i = 1; i < len; ++i) {
    if ((static_cast<unsigned char>(s[pos + i]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

// Returns 0 past the end as well as for a NUL byte, so callers check the position first.
char32_t cp_at(std::string_view s, std::size_t pos) {
  std::size_t len = cp_width_at(s, pos);
  if (len == 0) return 0;
  if (len == 1) return static_cast<unsigned char>(s[pos]) < 0x80 ? static_cast<char32_t>(s[pos]) : U'\uFFFD';
  std::u32string one = text::to_u32(s.substr(pos, len));
  return one.size() == 1 ? one[0] : U'\uFFFD';
}

// `end` must not exceed the size of the text.
std::size_t cp_start_before(std::string_view s, std::size_t end) {
  if (end == 0) return 0;
  std::size_t start = end - 1;
  // Back over at most three continuation bytes to a lead byte that spans exactly to `end`.
  for (std::size_t back = 0; back < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++back) {
    --start;
  }
  // With "a图" and end 4 the walk goes from 3 back to 1, where the width 3 reaches 4 exactly, so 1
  // is returned. When the widths do not meet, the last byte counts as a character of its own.
  return start + cp_width_at(s, start) == end ? start : end - 1;
}

std::string regex_escape(std::string_view literal) {
  std::string out;
  out.reserve(literal.size() * 2);
  for (char c : literal) {
    auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up stay as they are, which keeps UTF-8 sequences whole.
    bool plain = u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 (c >= '0' && c <= '9') || c == '_';
    if (plain) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\0') {
      // Two hex digits are written in full so that a digit following in the literal cannot be read
      // as part of the escape.
      out += "\\x00";
    } else if (u < 0x20 || u == 0x7f) {
      // PCRE2 escapes of control characters by code, so the pattern stays printable.
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += '\\';
      out += c;
    }
  }
  return out;
}

}  // namespace morvat::helpers
