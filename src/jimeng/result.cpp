#include "jimeng/result.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>
#include <utility>

#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/value.hpp"

namespace morvat::jimeng {

namespace {

// Builds the value of one decode and refuses nesting past the reader's usual depth cap.
class CappedDomBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit CappedDomBuilder(Json& out) : dom_(out, false) {}

  std::size_t max_depth_seen() const { return max_seen_; }

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) {
    // Integers past 64 bits keep every digit, as the project's reader keeps them.
    if (s.find_first_of(".eE") == string_t::npos) {
      if (auto big = json::integer_from_text(s); big && big->is_binary()) return dom_.binary(big->get_binary());
    }
    return dom_.number_float(v, s);
  }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(string_t& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  bool enter() {
    if (++depth_ > json::ParseOptions{}.max_depth) return false;
    max_seen_ = std::max(max_seen_, depth_);
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t depth_ = 0;
  std::size_t max_seen_ = 0;
};

// One JSON value decoded from text[pos] on; what follows it is ignored.
std::optional<Json> decode_at(std::string_view text, std::size_t pos) {
  Json out;
  CappedDomBuilder builder(out);
  const bool ok = Json::sax_parse(text.begin() + static_cast<std::ptrdiff_t>(pos), text.end(), &builder,
                                  Json::input_format_t::json, /*strict=*/false);
  if (!ok) return std::nullopt;
  return out;
}

constexpr std::array<std::string_view, 7> kReplyKeys = {"submit_id", "gen_status", "result_json", "images",
                                                        "videos",    "data",       "total_credit"};

int score(const Json& v) {
  if (!v.is_object()) return 1;
  int s = 0;
  std::unordered_set<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.insert(text::lower(k));
  for (std::string_view k : kReplyKeys) {
    if (keys.count(std::string(k)) != 0) s += 10;
  }
  return s;
}

bool is_opener(char c) { return c == '[' || c == '{'; }

std::size_t skip_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Where the first member's value of an object starting at `pos` would begin, when its key is a
// plain string; npos otherwise.
std::size_t first_member_value(std::string_view s, std::size_t pos) {
  std::size_t i = skip_blanks(s, pos + 1);
  if (i >= s.size() || s[i] != '"') return std::string_view::npos;
  for (++i; i < s.size() && s[i] != '"'; ++i) {
    if (s[i] == '\\') ++i;
  }
  if (i >= s.size()) return std::string_view::npos;
  i = skip_blanks(s, i + 1);
  if (i >= s.size() || s[i] != ':') return std::string_view::npos;
  return skip_blanks(s, i + 1);
}

// Whether what follows the opener at `pos` can go on a JSON value at all: a "[" needs a value or
// "]", a "{" a key or "}". Log tags such as "[INFO]" fail here without starting a parser.
bool can_open(std::string_view s, std::size_t pos) {
  const std::size_t i = skip_blanks(s, pos + 1);
  if (i >= s.size()) return false;
  const char c = s[i];
  if (s[pos] == '{') return c == '"' || c == '}';
  return std::string_view("[{]\"-0123456789tfn").find(c) != std::string_view::npos;
}

std::string lower_key(const std::string& k) { return text::lower(k); }

const std::array<std::string_view, 23> kMediaKeys = {
    "url",    "urls",    "image", "images", "image_url", "image_urls",   "video",         "videos",
    "video_url", "video_urls", "output", "outputs", "result", "results", "file",    "files",
    "path",   "paths",   "download_url", "download_urls", "downloadUrl", "file_path", "filePath"};

}  // namespace

Json jimeng_extract_json(std::string_view raw) {
  const std::string_view text = text::trim(raw);
  if (text.empty()) return Json::object();
  if (is_opener(text.front())) {
    if (auto v = decode_at(text, 0)) return std::move(*v);
  }
  // Every opener is a candidate. They are decoded from the last one back, so that a value whose
  // first element (or first member's value) already failed to decode on its own is known to fail
  // without decoding it again: a long run of "[" then costs one step per character.
  std::vector<char> failed(text.size(), 0);
  std::vector<std::pair<std::size_t, Json>> found;
  for (std::size_t i = text.size(); i-- > 1;) {
    if (!is_opener(text[i])) continue;
    if (!can_open(text, i)) {
      failed[i] = 1;
      continue;
    }
    const std::size_t inner = text[i] == '[' ? skip_blanks(text, i + 1) : first_member_value(text, i);
    if (inner != std::string_view::npos && inner < text.size() && is_opener(text[inner]) && failed[inner]) {
      failed[i] = 1;
      continue;
    }
    if (auto v = decode_at(text, i)) {
      found.emplace_back(i, std::move(*v));
    } else {
      failed[i] = 1;
    }
  }
  if (found.empty()) {
    Json out = Json::object();
    out["text"] = std::string(text);
    return out;
  }
  // `found` runs from the last position to the first: the earliest wins a tie.
  std::size_t best = found.size() - 1;
  int best_score = score(found[best].second);
  for (std::size_t k = found.size() - 1; k-- > 0;) {
    const int s = score(found[k].second);
    if (s > best_score) best = k, best_score = s;
  }
  return std::move(found[best].second);
}

std::string jimeng_submit_id(const Json& reply) {
  // Items are values to walk into, or object entries to look at first.
  struct Item {
    const std::string* key;
    const Json* value;
  };
  std::vector<Item> stack{{nullptr, &reply}};
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    if (item.key != nullptr) {
      const std::string k = lower_key(*item.key);
      if ((k == "submitid" || k == "submit_id" || k == "taskid" || k == "task_id") && value::truthy(*item.value)) {
        return value::text_form(*item.value);
      }
    }
    const Json& v = *item.value;
    if (v.is_object()) {
      std::vector<Item> entries;
      for (auto it = v.begin(); it != v.end(); ++it) entries.push_back({&it.key(), &it.value()});
      stack.insert(stack.end(), entries.rbegin(), entries.rend());
    } else if (v.is_array()) {
      for (auto it = v.rbegin(); it != v.rend(); ++it) stack.push_back({nullptr, &*it});
    }
  }
  return {};
}

namespace {

// Depth-first, document order: calls `visit` on every object and returns its first non-empty
// result.
template <class Visit>
auto first_in_objects(const Json& reply, Visit visit) -> decltype(visit(reply)) {
  std::vector<const Json*> stack{&reply};
  while (!stack.empty()) {
    const Json& v = *stack.back();
    stack.pop_back();
    if (v.is_object()) {
      if (auto hit = visit(v); !value::is_empty(Json(hit))) return hit;
      std::vector<const Json*> children;
      for (const auto& [_, child] : v.items()) {
        if (child.is_object() || child.is_array()) children.push_back(&child);
      }
      stack.insert(stack.end(), children.rbegin(), children.rend());
    } else if (v.is_array()) {
      for (auto it = v.rbegin(); it != v.rend(); ++it) stack.push_back(&*it);
    }
  }
  return {};
}

}  // namespace

Json jimeng_queue_info(const Json& reply) {
  Json found = first_in_objects(reply, [](const Json& obj) -> Json {
    const Json* q = value::get(obj, "queue_info");
    return q != nullptr && q->is_object() && !q->empty() ? *q : Json::object();
  });
  return found.is_object() ? found : Json::object();
}

std::string jimeng_failure_reason(const Json& reply) {
  return first_in_objects(reply, [](const Json& obj) -> std::string {
    std::string status;
    for (const char* key : {"gen_status", "status"}) {
      const Json* s = value::get(obj, key);
      if (s != nullptr && value::truthy(*s)) {
        status = text::lower(text::trim(value::text_form(*s)));
        break;
      }
    }
    for (const char* key : {"fail_reason", "failReason", "error", "message", "msg"}) {
      const Json* r = value::get(obj, key);
      if (r == nullptr || !value::truthy(*r)) continue;
      const std::string reason = value::text_form(*r);
      const std::string low = text::lower(reason);
      if (status == "fail" || status == "error" || status == "failed" ||
          low.find("fail") != std::string::npos || low.find("invalid param") != std::string::npos) {
        return reason;
      }
      return {};
    }
    return {};
  });
}

bool is_media_value(std::string_view raw) {
  static const Regex extension("\\.(png|jpe?g|webp|gif|bmp|mp4|webm|mov|m4v|avi|mkv)(\\?|#|$)", Regex::IgnoreCase);
  const std::string_view v = text::trim(raw);
  if (v.empty()) return false;
  for (std::string_view prefix : {"http://", "https://", "/output/", "/assets/", "file://"}) {
    if (text::starts_with(v, prefix)) return true;
  }
  return extension.search(v).has_value();
}

std::vector<std::string> jimeng_output_values(const Json& reply) {
  // An object or list held under a media key is met twice (once as that key's value, once as a
  // nested value); the second walk can only repeat values already taken, so it is skipped. That
  // keeps the walk linear however deep such holders nest.
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::unordered_set<const Json*> walked;
  std::vector<const Json*> stack{&reply};
  while (!stack.empty()) {
    const Json* v = stack.back();
    stack.pop_back();
    if (v->is_string()) {
      const std::string& s = v->get_ref<const std::string&>();
      if (is_media_value(s)) {
        std::string t(text::trim(s));
        if (seen.insert(t).second) out.push_back(std::move(t));
      }
      continue;
    }
    if (!v->is_object() && !v->is_array()) continue;
    if (!walked.insert(v).second) continue;
    std::vector<const Json*> next;
    if (v->is_array()) {
      for (const Json& item : *v) next.push_back(&item);
    } else {
      for (std::string_view key : kMediaKeys) {
        if (const Json* held = value::get(*v, key)) next.push_back(held);
      }
      for (const auto& [_, child] : v->items()) {
        if (child.is_object() || child.is_array()) next.push_back(&child);
      }
    }
    stack.insert(stack.end(), next.rbegin(), next.rend());
  }
  return out;
}

}  // namespace morvat::jimeng
