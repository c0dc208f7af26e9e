/*
 * Reads the parts of a received request on demand: query and path parameters, media type, cookies,
 * and the body as JSON or as a form. The body is a view whose bytes are kept alive by a separate
 * owner, and set_body replaces both together. The parsed form is cached on first use and dropped
 * whenever the body changes.
 */
#include "http/request.hpp"

#include "core/json_paths.hpp"
#include "core/text.hpp"
#include "http/error.hpp"
#include "http/multipart.hpp"

namespace morvat::http {

namespace {
// Deep enough for every document the API takes, shallow enough for the parser's stack.
constexpr std::size_t kMaxJsonDepth = 256;

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

Request::Request() = default;
Request::~Request() = default;

// The scan runs to the end, so the last duplicate wins: `a=1&a=2` gives "2". The pointer refers
// into `query` and is null when the name is absent.
const std::string* Request::query_value(std::string_view name) const {
  const std::string* found = nullptr;
  for (const auto& [k, v] : query)
    if (k == name) found = &v;
  return found;
}

std::vector<std::string> Request::query_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query)
    if (k == name) out.push_back(v);
  return out;
}

// The first match wins here, and a missing name reads the same as an empty value.
std::string Request::path_param(std::string_view name) const {
  for (const auto& [k, v] : path_params)
    if (k == name) return v;
  return {};
}

// Parameters are cut off and case is folded, so `Text/HTML; charset=utf-8` gives `text/html`.
std::string Request::content_type() const {
  const std::string* header = headers.find("content-type");
  if (!header) return {};
  std::string_view ct = *header;
  auto semi = ct.find(';');
  if (semi != std::string_view::npos) ct = ct.substr(0, semi);
  return text::ascii_lower(trim_ows(ct));
}

std::map<std::string, std::string> Request::cookies() const {
  std::map<std::string, std::string> out;
  for (const auto& line : headers.all("cookie")) {
    for (const auto& piece : text::split(line, ";")) {
      std::string_view item = trim_ows(piece);
      auto eq = item.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = trim_ows(item.substr(0, eq));
      std::string_view value = trim_ows(item.substr(eq + 1));
      // The size check keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      // emplace leaves an existing key alone, so the first cookie of a name wins, across header
      // lines too.
      if (!key.empty()) out.emplace(std::string(key), std::string(value));
    }
  }
  return out;
}

Json Request::json() const {
  auto value = try_json();
  if (!value) throw Error(400, "There was an error parsing the body");
  return std::move(*value);
}

// An empty body and a malformed one both give nullopt; json() turns either into a 400.
std::optional<Json> Request::try_json() const {
  if (body.empty()) return std::nullopt;
  try {
    json::ParseOptions options;
    options.max_depth = kMaxJsonDepth;
    return json::parse_padded(body, options);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

const Form& Request::multipart() const {
  // If parse_form throws, nothing is cached and the next call parses again.
  if (!form_) form_ = std::make_unique<Form>(parse_form(headers.get("content-type"), body));
  return *form_;
}

void Request::set_body(std::string owned) {
  // Both kinds of body end in the parser's padding, so JSON bodies are read where they lie.
  owned.reserve(owned.size() + json::kParsePadding);
  auto holder = std::make_shared<const std::string>(std::move(owned));
  // The view is taken after the move, because a short string's bytes change address when it is
  // moved.
  body = *holder;
  body_owner_ = std::move(holder);
  form_.reset();
}

// Nothing is copied: `owner` must keep the viewed bytes alive, with the parser's padding already
// behind them.
void Request::set_body(std::string_view view, std::shared_ptr<const void> owner) {
  body = view;
  body_owner_ = std::move(owner);
  form_.reset();
}

QueryList Request::parse_query(std::string_view qs) {
  QueryList out;
  while (!qs.empty()) {
    auto amp = qs.find('&');
    std::string_view item = qs.substr(0, amp);
    qs = amp == std::string_view::npos ? std::string_view{} : qs.substr(amp + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
    // Decoding follows the splitting, so `a=1%262` stays one pair with value `1&2`. UTF-8 is
    // sanitized last because escapes can produce invalid bytes.
    out.emplace_back(text::sanitize_utf8(text::percent_decode(key, true)),
                     text::sanitize_utf8(text::percent_decode(value, true)));
  }
  return out;
}

}  // namespace morvat::http
