/*
 * Replaces credentials, inline image data and long base64 runs in a text, or in the text form of a
 * JSON value, with short marks. The text is made valid UTF-8, goes through the patterns one after
 * another, each reading the last one's output, and is cut to length at the end. For three patterns
 * a byte scan first collects windows and replace_in runs the pattern only there. A scan may mark
 * too much but has to cover each match, or that match stays in the text.
 */
#include "core/redact.hpp"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/value.hpp"

namespace morvat::redact {

namespace {

// The characters of a token value: the base64 and URL-safe alphabets, dots and padding.
#define TOKEN_CHARS "[A-Za-z0-9._\\-+/=]"

const Regex& url_pattern() {
  static const Regex r(R"(\b[A-Za-z][A-Za-z0-9+.\-]*://[^\s"'<>\\`]+)");
  return r;
}
const Regex& bearer_pattern() {
  static const Regex r("\\b(bearer)\\s+" TOKEN_CHARS "{8,}", Regex::IgnoreCase);
  return r;
}
// Group 1 keeps the whole name, prefix included, as in my_api_key. A value under 8 characters does
// not match, so token=abc stays as it is.
const Regex& named_value_pattern() {
  static const Regex r(
      "\\b([a-z0-9_-]*?(?:api[_-]?key|apikey|authorization|token|secret|password))"
      "\"?\\s*[:=]\\s*\"?" TOKEN_CHARS "{8,}",
      Regex::IgnoreCase);
  return r;
}
const Regex& data_url_pattern() {
  static const Regex r("data:image/[a-z0-9.+-]+;base64,[A-Za-z0-9+/=]+");
  return r;
}
const Regex& base64_run_pattern() {
  static const Regex r("\\b[A-Za-z0-9+/]{200,}={0,2}\\b");
  return r;
}

// Two of the patterns try every word of a text; run over megabytes that is slow. Their matches
// can only lie in stretches that a plain scan finds (around "://", a key name followed by ":" or
// "=", a long base64 run), so the pattern runs over those windows alone, each widened by one code
// point on both sides so that word boundaries read as they do in the whole text.
using Windows = std::vector<std::pair<std::size_t, std::size_t>>;

// Skips UTF-8 continuation bytes (10xxxxxx): from 2, just behind a two-byte character at the
// start, it lands on 0.
std::size_t back_one(std::string_view s, std::size_t pos) {
  if (pos == 0) return 0;
  --pos;
  while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

std::size_t forward_one(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return s.size();
  return pos + text::decode_one(s, pos).length;
}

std::string replace_in(const Regex& pattern, std::string_view s, Windows windows,
                       std::string_view replacement,
                       const std::function<std::string(const Regex::Match&)>* fn = nullptr) {
  if (windows.empty()) return std::string(s);
  std::sort(windows.begin(), windows.end());
  std::string out;
  out.reserve(s.size());
  std::size_t done = 0;
  for (std::size_t i = 0; i < windows.size();) {
    std::size_t start = windows[i].first, end = windows[i].second;
    // Windows that overlap or touch are read as one: {2,9} and {9,14} become {2,14}. This needs
    // the sort above.
    for (++i; i < windows.size() && windows[i].first <= end; ++i) end = std::max(end, windows[i].second);
    start = std::max(start, done);
    out.append(s.substr(done, start - done));
    const std::string_view part = s.substr(start, end - start);
    out += fn ? pattern.replace(part, *fn) : pattern.replace(part, replacement);
    done = end;
  }
  out.append(s.substr(done));
  return out;
}

// Bytes that end a URL window. One that url_pattern accepts inside a URL must not be added, or the
// window would cut the match short; one left out only widens the window.
bool url_separator(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f) || c == '"' ||
         c == '\'' || c == '<' || c == '>' || c == '\\' || c == '`';
}

Windows url_windows(std::string_view s) {
  Windows w;
  for (std::size_t at = s.find("://"); at != std::string_view::npos; at = s.find("://", at + 3)) {
    std::size_t start = at, end = at + 3;
    while (start > 0 && !url_separator(static_cast<unsigned char>(s[start - 1]))) --start;
    while (end < s.size() && !url_separator(static_cast<unsigned char>(s[end]))) ++end;
    w.emplace_back(back_one(s, start), forward_one(s, end));
    // The loop adds 3, so the search resumes at end and a second "://" in the same stretch opens
    // no new window.
    at = end > 3 ? end - 3 : 0;
  }
  return w;
}

bool name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}
// The same set as TOKEN_CHARS; the two change together.
bool token_char(unsigned char c) {
  return name_char(c) || c == '.' || c == '+' || c == '/' || c == '=';
}

// White space as patterns read it (the set is generous: a wider window costs nothing).
std::size_t skip_space(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    const text::Decoded d = text::decode_one(s, pos);
    if (!(text::is_space(d.cp) || d.cp == 0x180E)) break;
    pos += d.length;
  }
  return pos;
}

Windows named_value_windows(std::string_view s) {
  // "key" stands for all the api key spellings. It also finds monkey=, which the pattern then
  // leaves alone. Each stem starts with a different letter, so at most one can fit at a position.
  static constexpr std::string_view kStems[] = {"key", "authorization", "token", "secret", "password"};
  Windows w;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = static_cast<char>(s[i] | 0x20);
    if (c != 'k' && c != 'a' && c != 't' && c != 's' && c != 'p') continue;
    for (std::string_view stem : kStems) {
      if (stem.front() != c || s.size() - i < stem.size() ||
          !text::iequals_ascii(s.substr(i, stem.size()), stem)) {
        continue;
      }
      // What must follow the name: '"'?, blanks, ':' or '=', blanks, '"'?, 8 token characters.
      std::size_t end = i + stem.size();
      if (end < s.size() && s[end] == '"') ++end;
      end = skip_space(s, end);
      if (end >= s.size() || (s[end] != ':' && s[end] != '=')) break;
      end = skip_space(s, end + 1);
      if (end < s.size() && s[end] == '"') ++end;
      const std::size_t value = end;
      while (end < s.size() && token_char(static_cast<unsigned char>(s[end]))) ++end;
      // The pattern's own minimum; a higher number here would hide values that the pattern
      // matches.
      if (end - value < 8) break;
      std::size_t start = i;
      while (start > 0 && name_char(static_cast<unsigned char>(s[start - 1]))) --start;
      w.emplace_back(back_one(s, start), forward_one(s, end));
      i = end - 1;
      break;
    }
  }
  return w;
}

Windows base64_windows(std::string_view s) {
  Windows w;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '/' || c == '=')) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < s.size()) {
      const auto d = static_cast<unsigned char>(s[end]);
      if (!((d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') || (d >= '0' && d <= '9') ||
            d == '+' || d == '/' || d == '=')) {
        break;
      }
      ++end;
    }
    // Counts "=" as well, so 198 letters with "==" make a window although the pattern wants 200
    // characters before the padding; the pattern decides.
    if (end - i >= 200) w.emplace_back(back_one(s, i), forward_one(s, end));
    i = end;
  }
  return w;
}

// scheme://[user-info@]authority[path] with the user-info, query and fragment dropped.
std::string without_credentials(std::string_view url) {
  // Expects a match of url_pattern, which guarantees the "://". After the scheme, u:p@h/a?q
  // becomes h/a.
  const std::size_t scheme_end = url.find("://");
  const std::size_t start = scheme_end + 3;
  std::size_t end = url.find_first_of("?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::size_t authority_end = url.find('/', start);
  if (authority_end == std::string_view::npos || authority_end > end) authority_end = end;
  std::size_t host_start = start;
  const std::string_view authority = url.substr(start, authority_end - start);
  // The last "@" before the path counts, so one inside a password goes too, while one in the path
  // stays.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    host_start = start + at + 1;
  }
  std::string out(url.substr(0, start));
  out.append(url.substr(host_start, end - host_start));
  return out;
}

}  // namespace

std::string redact_secrets(std::string_view text, std::size_t limit) {
  std::string s = text::sanitize_utf8(text);
  static const std::function<std::string(const Regex::Match&)> strip_url =
      [](const Regex::Match& m) { return without_credentials(m.group()); };
  s = replace_in(url_pattern(), s, url_windows(s), {}, &strip_url);
  // The named pattern alone would miss "authorization: Bearer ...": "Bearer" gives it only 6 value
  // characters before the blank.
  s = bearer_pattern().replace(s, "\\1 ***");
  s = replace_in(named_value_pattern(), s, named_value_windows(s), "\\1: ***");
  // Runs before the base64 pass, which would replace a long payload first and leave nothing here
  // for this pattern to match.
  s = data_url_pattern().replace(s, "data:image/<redacted>;base64,<redacted>");
  s = replace_in(base64_run_pattern(), s, base64_windows(s), "<redacted-base64>");
  const std::size_t length = text::cp_length(s);
  if (length <= limit) return s;
  // Cutting last keeps a secret from being shortened below a pattern's minimum and slipping
  // through. With a limit of 100, 130 code points end in "...<truncated 30 chars>", a mark that
  // comes on top of the limit.
  return text::cp_cut(s, limit) + "...<truncated " + std::to_string(length - limit) + " chars>";
}

std::string redact_secrets(const Json* value, std::size_t limit) {
  if (value == nullptr || value::is_empty(*value)) return "";
  return redact_secrets(value::text_form(*value), limit);
}

}  // namespace morvat::redact
