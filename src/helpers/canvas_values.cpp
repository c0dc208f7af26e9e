/*
 * Turns loosely typed canvas and request values into plain strings with known limits: user ids,
 * canvas kinds, media URLs, titles and file names. Most functions try sources in a fixed order,
 * clean the first usable one and end with a default, so bad input gives a fallback instead of an
 * error. Both name cleaners share replace_forbidden_runs. The last function copies a whole JSON
 * tree while exchanging strings by a map.
 */
#include "helpers/canvas_values.hpp"

#include <array>

#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/common.hpp"

namespace morvat::helpers {

namespace {

constexpr std::size_t kMaxUserId = 80;
constexpr std::size_t kMaxNodeTitle = 120;
constexpr std::size_t kMaxAssetName = 120;

bool is_user_id_char(char32_t c) {
  // Only ASCII passes, which is what makes the narrowing cast to char in safe_user_id lossless.
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_' ||
         c == U'.' || c == U'-';
}

bool is_forbidden_name_char(char c) {
  // Testing single bytes works for UTF-8 text, because the bytes of a multi-byte character are all
  // 0x80 or above and match none of these.
  return c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' ||
         c == '|';
}

}  // namespace

std::string safe_user_id(std::optional<std::string_view> user_id,
                         std::optional<std::string_view> client_host) {
  // A blank id counts as missing and falls back to the host, then to "anonymous".
  std::string candidate(user_id ? text::trim(*user_id) : std::string_view());
  if (candidate.empty() && client_host) candidate = "ip-" + std::string(*client_host);
  if (candidate.empty()) candidate = "anonymous";
  std::string cleaned;
  std::size_t kept = 0;
  // Each character becomes one byte, so "张三@home" turns into "---home", and the limit of 80 holds
  // for bytes as well as characters.
  for (char32_t c : text::to_u32(candidate)) {
    if (kept == kMaxUserId) break;
    cleaned += is_user_id_char(c) ? static_cast<char>(c) : '-';
    ++kept;
  }
  // Trimming follows the cut, so the example ends as "home"; an id such as ".." leaves nothing and
  // becomes "anonymous".
  std::string_view result = text::trim_chars(cleaned, ".-");
  return result.empty() ? std::string("anonymous") : std::string(result);
}

std::string normalize_canvas_kind(const Json& kind) {
  return text::lower(text::trim(value_text(kind))) == "smart" ? "smart" : "classic";
}

std::string canvas_asset_url_value(const Json& value) {
  static constexpr std::array<std::string_view, 10> kMediaKeys = {
      "url", "path", "src", "uri", "output", "output_url", "outputUrl", "video", "video_url", "videoUrl"};
  if (value.is_string()) return std::string(text::trim(value.get_ref<const std::string&>()));
  if (!value.is_object()) return {};
  for (auto key : kMediaKeys) {
    // A blank member does not end the search: {"url": " ", "src": "/output/a.png"} gives the src
    // value.
    std::string s(text::trim(member_text(value, key)));
    if (!s.empty()) return s;
  }
  return {};
}

std::string canvas_asset_downloadable_url(const Json& url) {
  std::string s(text::trim(value_text(url)));
  // The closing slash is part of the prefix, so "/outputs/a.png" is turned down, as are "blob:"
  // and "data:" URLs.
  for (std::string_view prefix : {"/output/", "/assets/", "http://", "https://"}) {
    if (text::starts_with(s, prefix)) return s;
  }
  return {};
}

std::string canvas_node_title(const Json& node) {
  // Something that is no node gives "", while a node without any usable field gets the default
  // title.
  if (!node.is_object()) return {};
  for (std::string_view key : {"title", "name", "label", "type"}) {
    const Json* v = value::get(node, key);
    if (!value::is_empty(v)) return text::cp_cut(value::text_form(*v), kMaxNodeTitle);
  }
  return "节点";
}

std::string replace_forbidden_runs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_run = false;
  for (char c : s) {
    if (is_forbidden_name_char(c)) {
      // A run gives one underscore: "a<>b" becomes "a_b". The output can therefore not outgrow the
      // space reserved.
      if (!in_run) out += '_';
      in_run = true;
    } else {
      out += c;
      in_run = false;
    }
  }
  return out;
}

std::string sanitize_export_filename(const Json& name, std::string_view fallback) {
  std::string whole(text::trim(value_text(name)));
  std::string_view rest = whole;
  // A drive prefix ("C:") is dropped: the first two characters when the second is ":".
  std::u32string head = text::to_u32(text::cp_cut(rest, 2));
  // The prefix is measured in bytes after re-encoding, since the first character may take several:
  // "图:" removes four.
  if (head.size() == 2 && head[1] == U':') rest.remove_prefix(text::to_utf8(head).size());
  std::string working(last_path_segment(rest));
  if (working.empty()) working = std::string(fallback);
  // Replacement comes after the path is cut, because it would turn the slashes into underscores:
  // "C:/tmp/a?.json" is first reduced to "a?.json" and then becomes "a_.json".
  std::string result = replace_forbidden_runs(working);
  return result.empty() ? std::string(fallback) : result;
}

std::string sanitize_asset_name(const Json& name, std::string_view fallback) {
  // No path is cut off here, unlike in the export name: "a/b" becomes "a_b". The length limit
  // applies to the cleaned name; a fallback returned at the end is passed on as it is.
  std::string source = value::is_empty(name) ? std::string(fallback) : value::text_form(name);
  std::string result = text::cp_cut(text::trim(replace_forbidden_runs(source)), kMaxAssetName);
  return result.empty() ? std::string(fallback) : result;
}

Json canvas_workflow_replace_strings(const Json& value, const Json& mapping) {
  // Depth is bounded by the JSON parser's nesting limit, so plain recursion is safe here.
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      // Keys are copied unchanged; only values are looked up.
      out[it.key()] = canvas_workflow_replace_strings(it.value(), mapping);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(canvas_workflow_replace_strings(element, mapping));
    return out;
  }
  if (value.is_string() && mapping.is_object()) {
    auto hit = mapping.find(value.get_ref<const std::string&>());
    // The whole string must match, and the hit is not looked up again: with {"a":"b","b":"c"}, "a"
    // gives "b". It may be any JSON value, not just text.
    if (hit != mapping.end()) return *hit;
  }
  return value;
}

}  // namespace morvat::helpers
