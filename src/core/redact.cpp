#include "core/redact.hpp"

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

// scheme://[user-info@]authority[path] with the user-info, query and fragment dropped.
std::string without_credentials(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  const std::size_t start = scheme_end + 3;
  std::size_t end = url.find_first_of("?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::size_t authority_end = url.find('/', start);
  if (authority_end == std::string_view::npos || authority_end > end) authority_end = end;
  std::size_t host_start = start;
  const std::string_view authority = url.substr(start, authority_end - start);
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
  s = url_pattern().replace(s, [](const Regex::Match& m) { return without_credentials(m.group()); });
  s = bearer_pattern().replace(s, "\\1 ***");
  s = named_value_pattern().replace(s, "\\1: ***");
  s = data_url_pattern().replace(s, "data:image/<redacted>;base64,<redacted>");
  s = base64_run_pattern().replace(s, "<redacted-base64>");
  const std::size_t length = text::cp_length(s);
  if (length <= limit) return s;
  return text::cp_cut(s, limit) + "...<truncated " + std::to_string(length - limit) + " chars>";
}

std::string redact_secrets(const Json* value, std::size_t limit) {
  if (value == nullptr || value::is_empty(*value)) return "";
  return redact_secrets(value::text_form(*value), limit);
}

}  // namespace morvat::redact
