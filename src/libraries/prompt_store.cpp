#include "libraries/prompt_store.hpp"

#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/numbers.hpp"
#include "core/prompts.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/value.hpp"
#include "helpers/canvas_values.hpp"
#include "helpers/prompt_lookups.hpp"

namespace morvat::libraries {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kIdLength = 60;
constexpr std::size_t kSceneLength = 500;

const Json* member(const Json& v, std::string_view key) { return value::get(v, key); }

// The text form of a member, "" when it is empty.
std::string text_of(const Json* v) { return value::is_empty(v) ? std::string() : value::text_form(*v); }

// The first member of `keys` that is not empty, or nullptr.
const Json* first_filled(const Json& v, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json* found = member(v, key);
    if (!value::is_empty(found)) return found;
  }
  return nullptr;
}

bool is_system_id(const Json* id) {
  return id != nullptr && id->is_string() && id->get_ref<const std::string&>() == SYSTEM_PROMPT_LIBRARY_ID;
}

bool is_builtin_category(std::string_view id) {
  for (std::string_view builtin : prompts::PROMPT_BUILTIN_CATEGORY_IDS) {
    if (builtin == id) return true;
  }
  return false;
}

enum class TimeRead { Value, Empty, Unreadable };

// A stored time in whole milliseconds: a number truncated toward zero, true as 1, text holding a
// whole decimal number. Anything else (a fraction written as text, a list, a number outside the
// 64-bit range) is unreadable.
TimeRead read_time(const Json* v, std::int64_t& out) {
  if (value::is_empty(v)) return TimeRead::Empty;
  switch (v->type()) {
    case Json::value_t::boolean:
      out = 1;
      return TimeRead::Value;
    case Json::value_t::number_integer:
      out = v->get<std::int64_t>();
      return TimeRead::Value;
    case Json::value_t::number_unsigned: {
      const auto u = v->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return TimeRead::Unreadable;
      out = static_cast<std::int64_t>(u);
      return TimeRead::Value;
    }
    case Json::value_t::number_float: {
      const double d = std::trunc(v->get<double>());
      if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
        return TimeRead::Unreadable;
      }
      out = static_cast<std::int64_t>(d);
      return TimeRead::Value;
    }
    case Json::value_t::string:
      if (auto n = num::parse_int(v->get_ref<const std::string&>())) {
        out = *n;
        return TimeRead::Value;
      }
      return TimeRead::Unreadable;
    default:
      return TimeRead::Unreadable;
  }
}

// A stored time, or nullopt when it is empty or unreadable. An unreadable one counts as empty,
// so the current time or another stored time takes its place, and is reported with the owner
// `where` names.
std::optional<std::int64_t> readable_time(const Json* v, std::string_view key, const PromptNormalizeContext& ctx,
                                          const std::function<std::string()>& where) {
  std::int64_t out = 0;
  switch (read_time(v, out)) {
    case TimeRead::Value:
      return out;
    case TimeRead::Empty:
      return std::nullopt;
    case TimeRead::Unreadable:
      break;
  }
  if (ctx.console) {
    ctx.console(where() + "的 " + std::string(key) + " 不是整数毫秒（" + text::cp_cut(value::text_form(*v), 80) +
                "），按空值处理");
  }
  return std::nullopt;
}

// Adds one raw category record to `out` unless it is not an object or its id is taken.
void add_category(const Json& entry, Json& out, std::unordered_set<std::string>& used) {
  if (!entry.is_object()) return;
  const Json* source = first_filled(entry, {"id", "name"});
  const std::string id = helpers::normalize_prompt_category_id(source ? *source : Json("custom"));
  if (!used.insert(id).second) return;
  const Json* name = member(entry, "name");
  Json record = Json::object();
  record["id"] = id;
  record["name"] = helpers::sanitize_asset_name(value::is_empty(name) ? Json(id) : *name, id);
  out.push_back(std::move(record));
}

// A library's stored categories as they may stay: every other library than the system one
// holds only categories of its own, never one whose id would be built in.
Json library_categories(const Json& entry, bool system) {
  const Json* raw = member(entry, "categories");
  if (raw == nullptr || !raw->is_array()) return normalize_prompt_template_categories({}, system);
  if (system) return normalize_prompt_template_categories({raw, 1}, true);
  Json own = Json::array();
  for (const Json& category : *raw) {
    if (!category.is_object()) continue;
    const Json* source = first_filled(category, {"id", "name"});
    if (is_builtin_category(helpers::normalize_prompt_category_id(source ? *source : Json("")))) continue;
    own.push_back(category);
  }
  return normalize_prompt_template_categories({&own, 1}, false);
}

Json library_items(Json& entry, const std::string& library_id, const PromptNormalizeContext& ctx) {
  Json items = Json::array();
  auto raw = entry.find("items");
  if (raw == entry.end() || !raw->is_array()) return items;
  std::unordered_set<std::string> seen;
  seen.reserve(raw->size());
  items.get_ref<Json::array_t&>().reserve(raw->size());
  for (Json& item : *raw) {
    if (!item.is_object()) continue;
    Json normalized = normalize_prompt_library_item(std::move(item), ctx, library_id);
    if (seen.insert(normalized["id"].get<std::string>()).second) items.push_back(std::move(normalized));
  }
  return items;
}

std::string new_library_id() { return ids::prefixed("lib_", 12); }

bool is_id_text(const Json& v, std::size_t max_length) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty() || s.size() > max_length) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Valid UTF-8 without white space at either end, of at most `max_length` characters.
bool is_trimmed_text(const Json& v, std::size_t max_length) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return text::is_valid_utf8(s) && text::trim(s).size() == s.size() &&
         (s.size() <= max_length || text::cp_length(s) <= max_length);
}

bool is_stored_time(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() - 1 < static_cast<std::uint64_t>(INT64_MAX);
  return v.is_number_integer() && v.get<std::int64_t>() != 0;
}

// True when normalising `item` would give it back unchanged (what every save and most loads
// meet), so it can be kept as it is instead of being rebuilt field by field.
bool is_normal_item(const Json& item) {
  static constexpr std::string_view kKeys[] = {"id",       "name",   "category", "scene",     "positive",
                                               "negative", "params", "created_at", "updated_at"};
  if (!item.is_object() || item.size() != std::size(kKeys)) return false;
  std::size_t i = 0;
  for (auto it = item.begin(); it != item.end(); ++it, ++i) {
    if (it.key() != kKeys[i]) return false;
  }
  const auto& name = item["name"];
  const auto& category = item["category"];
  return is_id_text(item["id"], kIdLength) &&
         is_trimmed_text(name, 120) && !name.get_ref<const std::string&>().empty() &&
         name.get_ref<const std::string&>().find_first_of("\\/:*?\"<>|") == std::string::npos &&
         is_id_text(category, 40) && category != "my" && category != "mine" && category != "personal" &&
         is_trimmed_text(item["scene"], kSceneLength) &&
         is_trimmed_text(item["positive"], std::string::npos) &&
         is_trimmed_text(item["negative"], std::string::npos) && item["params"].is_object() &&
         is_stored_time(item["created_at"]) && is_stored_time(item["updated_at"]);
}

}  // namespace

Json normalize_prompt_library_item(Json raw, const PromptNormalizeContext& ctx, std::string_view library_id) {
  if (is_normal_item(raw)) return raw;
  static const Json kNoObject = Json::object();
  const Json& item = raw.is_object() ? raw : kNoObject;
  const Json* id_source = first_filled(item, {"id", "item_id"});
  const std::string id = helpers::clean_prompt_id(
      id_source ? value::text_form(*id_source) : ids::prefixed("tpl_", 12), kIdLength);
  const Json* positive = first_filled(item, {"positive", "text"});
  const Json* params = member(item, "params");
  const Json* name = member(item, "name");
  const Json* category = member(item, "category");

  const auto where = [&] { return "提示词库 " + std::string(library_id) + " 中提示词 " + id + " "; };
  const std::int64_t created =
      readable_time(member(item, "created_at"), "created_at", ctx, where).value_or(ctx.now_ms);
  const std::int64_t updated = readable_time(member(item, "updated_at"), "updated_at", ctx, where).value_or(created);

  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(9);
  out["id"] = id;
  out["name"] = helpers::sanitize_asset_name(name ? *name : Json(), "提示词");
  out["category"] = helpers::normalize_prompt_category_id(category ? *category : Json());
  out["scene"] = text::cp_cut(text::trim(text_of(member(item, "scene"))), kSceneLength);
  out["positive"] = std::string(text::trim(text_of(positive)));
  out["negative"] = std::string(text::trim(text_of(member(item, "negative"))));
  out["params"] = params != nullptr && params->is_object() ? *params : Json::object();
  out["created_at"] = created;
  out["updated_at"] = updated;
  return out;
}

Json normalize_prompt_template_categories(std::span<const Json> lists, bool include_defaults) {
  Json out = Json::array();
  std::unordered_set<std::string> used;
  for (const Json& list : lists) {
    if (!list.is_array()) continue;
    for (const Json& entry : list) add_category(entry, out, used);
  }
  if (include_defaults && out.empty()) {
    for (const Json& entry : helpers::defaultPromptTemplateCategories()) add_category(entry, out, used);
  }
  return out;
}

Json seed_system_prompt_library(const PromptNormalizeContext& ctx) {
  Json seed = Json::object();
  seed["id"] = SYSTEM_PROMPT_LIBRARY_ID;
  seed["name"] = "系统提示词库";
  seed["type"] = "prompt";
  seed["items"] = ctx.builtin_templates ? ctx.builtin_templates() : Json::array();
  seed["categories"] = helpers::defaultPromptTemplateCategories();
  return seed;
}

Json default_prompt_libraries(const PromptNormalizeContext& ctx) {
  Json doc = Json::object();
  doc["active_library_id"] = SYSTEM_PROMPT_LIBRARY_ID;
  doc["libraries"] = Json::array({seed_system_prompt_library(ctx)});
  doc["updated_at"] = ctx.now_ms;
  return doc;
}

Json normalize_prompt_libraries(Json doc, const PromptNormalizeContext& ctx) {
  if (!doc.is_object()) doc = default_prompt_libraries(ctx);

  std::vector<Json*> entries;
  bool has_system = false;
  if (auto raw = doc.find("libraries"); raw != doc.end() && raw->is_array()) {
    for (Json& entry : *raw) {
      if (!entry.is_object()) continue;
      entries.push_back(&entry);
      has_system = has_system || is_system_id(member(entry, "id"));
    }
  }
  Json seed;
  if (!has_system) {
    seed = seed_system_prompt_library(ctx);
    entries.insert(entries.begin(), &seed);
  }

  Json libraries = Json::array();
  std::unordered_set<std::string> used;
  for (Json* entry : entries) {
    const bool system = is_system_id(member(*entry, "id"));
    std::string id(SYSTEM_PROMPT_LIBRARY_ID);
    if (!system) {
      const Json* raw_id = member(*entry, "id");
      id = helpers::clean_prompt_id(value::is_empty(raw_id) ? new_library_id() : value::text_form(*raw_id), kIdLength);
      if (id.empty()) id = new_library_id();
    }
    if (!used.insert(id).second) continue;  // the first library with an id wins, whole
    Json items = library_items(*entry, id, ctx);
    const Json* name = member(*entry, "name");
    Json library = Json::object();
    library["id"] = id;
    library["name"] = helpers::sanitize_asset_name(name ? *name : Json(), system ? "系统提示词库" : "提示词库");
    library["type"] = "prompt";
    library["readonly"] = false;
    library["system"] = system;
    library["categories"] = library_categories(*entry, system);
    library["items"] = std::move(items);
    libraries.push_back(std::move(library));
  }

  std::string active = text_of(member(doc, "active_library_id"));
  if (active.empty() || !used.contains(active)) active = SYSTEM_PROMPT_LIBRARY_ID;

  Json out = Json::object();
  out["active_library_id"] = active;
  out["libraries"] = std::move(libraries);
  out["updated_at"] = readable_time(member(doc, "updated_at"), "updated_at", ctx, [] {
                        return std::string("提示词库文件");
                      }).value_or(ctx.now_ms);
  return out;
}

// The file's bytes as last read or written, and their normalised document.
struct PromptLibraryStore::Cache {
  std::string bytes;
  std::shared_ptr<const Json> doc;
};

PromptLibraryStore::PromptLibraryStore(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = [] { return timeutil::now_ms(); };
}

PromptLibraryStore::~PromptLibraryStore() = default;

PromptNormalizeContext PromptLibraryStore::context(diagnostics::LineSink console) const {
  return PromptNormalizeContext{options_.clock(), options_.builtin_templates, std::move(console)};
}

std::shared_ptr<const Json> PromptLibraryStore::current() {
  std::lock_guard<std::mutex> guard(mutex_);
  return load_locked();
}

Json PromptLibraryStore::load_prompt_libraries() { return *current(); }

Json PromptLibraryStore::save_prompt_libraries(Json doc) {
  std::lock_guard<std::mutex> guard(mutex_);
  return *save_locked(std::move(doc), options_.clock());
}

Json PromptLibraryStore::public_prompt_libraries(const Json& doc) {
  if (value::is_empty(doc)) return load_prompt_libraries();
  // The normalised document holds exactly the three public keys.
  return normalize_prompt_libraries(doc, context(options_.console));
}

std::shared_ptr<const Json> PromptLibraryStore::update(const std::function<bool(Json& doc)>& change) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::shared_ptr<const Json> loaded = load_locked();
  Json doc = *loaded;
  if (!change(doc)) return loaded;
  return save_locked(std::move(doc), options_.clock());
}

std::shared_ptr<const Json> PromptLibraryStore::load_locked() {
  // A failure of the storage itself escapes from here: the request fails and the file stays.
  files::StoreFile found = files::read_store_file(options_.file);
  if (found.found == files::StoreFile::Found::Nothing) {
    return save_locked(default_prompt_libraries(context({})), options_.clock());
  }
  if (found.found == files::StoreFile::Found::NotAFile) return replace_unusable_file("no regular file");
  std::string bytes = std::move(found.bytes);
  // The same bytes as last time: the same normalised document, without parsing it again.
  if (cache_ && cache_->bytes == bytes) return cache_->doc;

  // Only what the text itself is decides that it is unusable (a shortage of memory is no verdict).
  Json raw;
  try {
    raw = files::parse_store_text(bytes);
  } catch (const json::ParseError& e) {
    return replace_unusable_file(e.what());
  }
  if (!raw.is_object()) return replace_unusable_file("the document is not a JSON object");

  // A repaired time is stored at once, so the repair is reported once.
  std::size_t repairs = 0;
  auto normalized = std::make_shared<Json>(normalize_prompt_libraries(raw, context([&](std::string_view line) {
    ++repairs;
    if (options_.console) options_.console(line);
  })));
  const Json* active = member(raw, "active_library_id");
  const Json* libraries = member(raw, "libraries");
  const bool changed = repairs > 0 || active == nullptr || libraries == nullptr ||
                       !json::same_value(*active, (*normalized)["active_library_id"]) ||
                       !json::same_value(*libraries, (*normalized)["libraries"]);
  if (changed) return save_locked(std::move(*normalized), options_.clock());
  cache_ = std::make_unique<Cache>(Cache{std::move(bytes), normalized});
  return normalized;
}

std::shared_ptr<const Json> PromptLibraryStore::replace_unusable_file(const std::string& reason) {
  // Kept before anything is written; when it cannot be kept the request fails and the file stays.
  const fs::path kept = files::keep_backup(options_.file);
  if (options_.console) {
    options_.console("提示词库文件无法读取（" + reason + "），已保留为 " + kept.filename().string() +
                     "，改用默认提示词库");
  }
  return save_locked(default_prompt_libraries(context({})), options_.clock());
}

std::shared_ptr<const Json> PromptLibraryStore::save_locked(Json doc, std::int64_t now) {
  cache_.reset();
  auto normalized = std::make_shared<Json>(normalize_prompt_libraries(std::move(doc), context(options_.console)));
  (*normalized)["updated_at"] = now;
  // Written out first: a value that cannot be serialised fails before the file is touched.
  std::string text = json::dump_pretty(*normalized, 2);
  fs::create_directories(options_.data_dir);
  files::write_atomic(options_.file, text);
  cache_ = std::make_unique<Cache>(Cache{std::move(text), normalized});
  return normalized;
}

}  // namespace morvat::libraries
