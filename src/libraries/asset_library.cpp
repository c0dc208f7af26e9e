#include "libraries/asset_library.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cctype>
#include <cmath>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/value.hpp"
#include "diagnostics/live_updates.hpp"
#include "helpers/asset_lookups.hpp"
#include "helpers/canvas_values.hpp"
#include "helpers/media_types.hpp"
#include "media/store.hpp"

namespace morvat::libraries {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 9> kAvatarFlatFields = {
    "platform", "provider_id", "project_name", "avatar_task_id", "avatar_status",
    "avatar_detail", "asset_uri", "asset_id", "registered_at"};

Json category(std::string_view id, std::string_view name, std::string_view type) {
  Json out = Json::object();
  out["id"] = std::string(id);
  out["name"] = std::string(name);
  out["type"] = std::string(type);
  out["items"] = Json::array();
  return out;
}

Json default_categories() {
  return Json::array({category("characters", "角色", "image"), category("scenes", "场景", "image"),
                      category("videos", "视频", "video"), category("workflows", "工作流", "workflow")});
}

Json default_library(Json categories) {
  Json out = Json::object();
  out["id"] = "default";
  out["name"] = "默认资产库";
  out["type"] = "asset";
  out["categories"] = std::move(categories);
  return out;
}

// The text of a member for comparisons: "" when it is missing or empty.
std::string text_of(const Json& object, std::string_view key) {
  const Json* v = value::get(object, key);
  return value::is_empty(v) ? std::string() : value::text_form(*v);
}

bool has_type(const Json& categories, std::string_view type) {
  return std::any_of(categories.begin(), categories.end(), [&](const Json& c) { return text_of(c, "type") == type; });
}

// Letters, digits, "_" and "-" only (each other run becomes one "_"), at most 40 characters.
std::string clean_library_id(const std::string& raw) {
  std::string out;
  bool in_run = false;
  for (unsigned char c : raw) {
    if (std::isalnum(c) != 0 && c < 0x80) {
      out.push_back(static_cast<char>(c));
      in_run = false;
    } else if (c == '_' || c == '-') {
      out.push_back(static_cast<char>(c));
      in_run = false;
    } else if (!in_run) {  // the bytes of a multi-byte character all fall in one run
      out.push_back('_');
      in_run = true;
    }
  }
  if (out.size() > 40) out.resize(40);
  return out;
}

// The stored time as an integer; nullopt when it holds none.
std::optional<std::int64_t> updated_at_of(const Json* stored) {
  if (value::is_empty(stored)) return timeutil::now_ms();
  if (stored->is_boolean()) return 1;
  if (stored->is_number_integer()) return stored->get<std::int64_t>();
  if (stored->is_number() && std::isfinite(stored->get<double>())) {
    return static_cast<std::int64_t>(std::trunc(stored->get<double>()));
  }
  if (stored->is_string()) {
    if (auto parsed = num::parse_int(text::trim(stored->get_ref<const std::string&>()))) return *parsed;
  }
  return std::nullopt;
}

void note(std::vector<std::string>* repairs, std::string what) {
  if (repairs != nullptr) repairs->push_back("[asset-library] " + std::move(what));
}

// Keeps the members of `list` that are objects; the others are noted and dropped.
void keep_objects(Json& list, std::vector<std::string>* repairs, std::string_view what) {
  if (std::all_of(list.begin(), list.end(), [](const Json& m) { return m.is_object(); })) return;
  Json kept = Json::array();
  for (Json& member : list) {
    if (member.is_object()) {
      kept.push_back(std::move(member));
    } else {
      note(repairs, std::string("dropped ") + std::string(what) + " that is not an object: " + json::dump_compact(member));
    }
  }
  list = std::move(kept);
}

std::int64_t mtime_ms(const fs::path& path) {
  const auto since = std::chrono::file_clock::to_sys(fs::last_write_time(path)).time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// Media of the results folder that the library indexes: "image" or "video", else "".
std::string output_media_kind(std::string_view name) {
  const std::string ext = text::ascii_lower(fs::path(std::string(name)).extension().string());
  if (ext == ".mp4" || ext == ".webm" || ext == ".mov" || ext == ".m4v") return "video";
  if (ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp" || ext == ".gif") return "image";
  return {};
}

constexpr std::string_view kOutputUrlPrefix = "/assets/output/";
constexpr std::string_view kFoldSource = "legacy_output_scan";

// The categories the results fold fills, by media kind.
struct GeneratedCategory {
  std::string_view kind, id, name, type;
};
constexpr GeneratedCategory kGenerated[2] = {{"image", "output-images", "生成图片", "image"},
                                             {"video", "videos", "视频", "video"}};

const GeneratedCategory& generated_of_kind(std::string_view kind) { return kGenerated[kind == "video" ? 1 : 0]; }

// The first category that is the fold's category of `want` (by id, else by type and name);
// categories.size() when there is none.
std::size_t generated_category_index(const Json& categories, const GeneratedCategory& want) {
  auto it = std::find_if(categories.begin(), categories.end(), [&](const Json& c) {
    return text_of(c, "id") == want.id || (text_of(c, "type") == want.type && text_of(c, "name") == want.name);
  });
  return static_cast<std::size_t>(it - categories.begin());
}

}  // namespace

Json default_asset_library() {
  Json categories = default_categories();
  Json out = Json::object();
  out["active_library_id"] = "default";
  out["libraries"] = Json::array({default_library(categories)});
  out["categories"] = std::move(categories);
  out["updated_at"] = timeutil::now_ms();
  return out;
}

void migrate_asset_item_registrations(Json& item) {
  if (!item.is_object()) return;
  Json registrations = Json::object();
  if (auto it = item.find("registrations"); it != item.end() && it->is_object()) registrations = std::move(*it);
  const std::string platform(text::trim(text_of(item, "platform")));
  const bool qualifies = !platform.empty() && !registrations.contains(platform) &&
                         (!value::is_empty(value::get(item, "asset_uri")) ||
                          !value::is_empty(value::get(item, "avatar_task_id")));
  if (qualifies) {
    auto field = [&](std::string_view key, Json fallback) {
      const Json* v = value::get(item, key);
      return value::is_empty(v) ? std::move(fallback) : *v;
    };
    Json record = Json::object();
    record["provider_id"] = field("provider_id", "");
    record["project_name"] = field("project_name", "default");
    record["task_id"] = field("avatar_task_id", "");
    record["status"] = field("avatar_status", "");
    record["detail"] = field("avatar_detail", "");
    record["asset_uri"] = field("asset_uri", "");
    record["asset_id"] = field("asset_id", "");
    record["registered_at"] = field("registered_at", 0);
    registrations[platform] = std::move(record);
  }
  item["registrations"] = std::move(registrations);
  for (std::string_view key : kAvatarFlatFields) item.erase(std::string(key));
}

Json& normalize_asset_library(Json& lib, std::vector<std::string>* repairs) {
  if (!lib.is_object()) lib = default_asset_library();
  Json legacy;
  if (auto it = lib.find("categories"); it != lib.end() && it->is_array()) legacy = *it;
  Json libraries = Json::array();
  if (auto it = lib.find("libraries"); it != lib.end() && it->is_array()) libraries = std::move(*it);
  if (libraries.empty()) {
    libraries.push_back(default_library(legacy.is_array() && !legacy.empty() ? legacy : default_categories()));
  }

  keep_objects(libraries, repairs, "a library");
  if (libraries.empty()) {
    libraries.push_back(default_library(legacy.is_array() && !legacy.empty() ? legacy : default_categories()));
  }
  for (Json& entry : libraries) {
    const Json* stored_id = value::get(entry, "id");
    const std::string raw_id =
        value::is_empty(stored_id) ? "lib_" + ids::random_hex(16).substr(0, 8) : value::text_form(*stored_id);
    const std::string id = clean_library_id(raw_id);
    entry["id"] = id;
    const Json* stored_name = value::get(entry, "name");
    entry["name"] = helpers::sanitize_asset_name(value::is_empty(stored_name) ? Json("资产库") : *stored_name, "资产库");
    Json categories = Json::array();
    if (auto it = entry.find("categories"); it != entry.end() && it->is_array()) categories = std::move(*it);
    if (id == "default") {
      if (!has_type(categories, "workflow")) categories.push_back(category("workflows", "工作流", "workflow"));
      if (!has_type(categories, "video")) {
        auto at = std::find_if(categories.begin(), categories.end(),
                               [](const Json& c) { return text_of(c, "type") == "workflow"; });
        categories.insert(at, category("videos", "视频", "video"));
      }
    }
    keep_objects(categories, repairs, "a category");
    for (Json& cat : categories) {
      auto items = cat.find("items");
      if (items == cat.end()) continue;
      if (!items->is_array()) {
        if (!value::is_empty(*items)) note(repairs, "items of category " + text_of(cat, "id") + " were no list: " + json::dump_compact(*items));
        *items = Json::array();
        continue;
      }
      keep_objects(*items, repairs, "an item");
      for (Json& item : *items) migrate_asset_item_registrations(item);
    }
    entry["categories"] = std::move(categories);
  }

  const std::string first_id = text_of(libraries.front(), "id");
  std::string wanted = text_of(lib, "active_library_id");
  if (wanted.empty()) wanted = first_id.empty() ? "default" : first_id;
  auto matches = [&](const Json& entry) { return text_of(entry, "id") == wanted; };
  if (std::none_of(libraries.begin(), libraries.end(), matches)) wanted = first_id.empty() ? "default" : first_id;
  auto active = std::find_if(libraries.begin(), libraries.end(), matches);
  const Json& active_entry = active != libraries.end() ? *active : libraries.front();
  Json mirror = active_entry["categories"].empty() ? Json::array() : active_entry["categories"];

  lib["libraries"] = std::move(libraries);
  lib["active_library_id"] = wanted;
  lib["categories"] = std::move(mirror);
  const Json* stored_time = value::get(lib, "updated_at");
  std::optional<std::int64_t> updated_at = updated_at_of(stored_time);
  if (!updated_at) {
    note(repairs, "updated_at held no integer: " + json::dump_compact(*stored_time));
    updated_at = timeutil::now_ms();
  }
  lib["updated_at"] = *updated_at;
  helpers::sort_asset_library_items(lib);
  return lib;
}

Json* find_asset_library(Json& lib, std::string_view library_id) {
  const Json* stored = value::get(lib, "libraries");
  if (stored == nullptr || !stored->is_array() || stored->empty()) normalize_asset_library(lib);
  std::string wanted = library_id.empty() ? text_of(lib, "active_library_id") : std::string(library_id);
  wanted = std::string(text::trim(wanted));
  Json& libraries = lib["libraries"];
  for (Json& entry : libraries) {
    if (text_of(entry, "id") == wanted) return &entry;
  }
  return libraries.empty() ? nullptr : &libraries.front();
}

Json* find_asset_category_in_library(Json& lib, std::string_view category_id, std::string_view library_id) {
  Json* library = find_asset_library(lib, library_id);
  return library == nullptr ? nullptr : helpers::find_asset_category(*library, category_id);
}

std::string output_item_id(std::string_view url) {
  return "legacy_output_" + crypto::sha1_hex(url).substr(0, 16);
}

bool is_folded_output_entry(const Json& library, const Json& category, const Json& item) {
  if (!item.is_object()) return false;
  const std::string url = text_of(item, "url");
  if (!url.starts_with(kOutputUrlPrefix) || text_of(item, "source") != kFoldSource ||
      text_of(item, "id") != output_item_id(url)) {
    return false;
  }
  const std::string kind = output_media_kind(url);
  const Json* categories = value::get(library, "categories");
  if (kind.empty() || categories == nullptr || !categories->is_array()) return false;
  const std::size_t at = generated_category_index(*categories, generated_of_kind(kind));
  return at < categories->size() && &(*categories)[at] == &category;
}

AssetCategoryRef find_asset_category_with_library(Json& lib, std::string_view category_id,
                                                  std::string_view library_id) {
  find_asset_library(lib);  // a document without libraries is normalised first
  const std::string wanted(text::trim(library_id));
  for (Json& library : lib["libraries"]) {
    if (!wanted.empty() && text_of(library, "id") != wanted) continue;
    if (Json* category = helpers::find_asset_category(library, category_id)) return {&library, category};
  }
  return {};
}

// ---- The store ---------------------------------------------------------------------------------

AssetLibraryStore::AssetLibraryStore(const Locations& loc, diagnostics::ConnectionManager* live_updates,
                                     diagnostics::LineSink console)
    : loc_(loc), live_updates_(live_updates), console_(std::move(console)) {}

AssetLibraryStore::Session::Session(AssetLibraryStore& store) : lock_(store.mutex_), store_(&store) {}

std::int64_t AssetLibraryStore::Session::reconcile() { return store_->reconcile_locked(doc_); }

void AssetLibraryStore::Session::save() { store_->save_locked(doc_); }

AssetLibraryStore::Session AssetLibraryStore::open() {
  Session session(*this);
  session.doc_ = load_locked();
  return session;
}


Json AssetLibraryStore::load_locked() {
  const fs::path& file = loc_.asset_library_path;
  // The parsed, normalised copy of the version on disk, when it is still that version.
  const auto stamp = files::stamp(file);
  if (stamp && cached_ && cached_->stamp == *stamp) {
    Json doc = cached_->doc;
    reconcile_locked(doc);
    return doc;
  }
  cached_.reset();
  // A failure of the storage escapes from here: the request fails, the file stays as it is and
  // no save is made from the default document.
  const files::StoreFile found = files::read_store_file(file);
  if (found.found == files::StoreFile::Found::Nothing) {
    Json doc = default_asset_library();
    save_locked(doc);
    return doc;
  }
  Json doc;
  bool readable = false;
  const std::string& content = found.bytes;
  if (found.found == files::StoreFile::Found::Bytes && text::is_valid_utf8(content) &&
      !content.starts_with("\xEF\xBB\xBF")) {
    try {
      doc = json::parse(content);
      readable = true;
    } catch (const json::ParseError&) {
    }
  }
  // An unusable file is kept on disk until a save replaces it, and then kept as a backup copy.
  last_load_failed_ = !readable;
  if (!readable) doc = default_asset_library();
  std::vector<std::string> repairs;
  normalize_asset_library(doc, &repairs);
  if (!repairs.empty()) {
    // The file as it was is kept as a backup before the save that stores the repair.
    for (const std::string& line : repairs) console_(line);
    last_load_failed_ = true;
  } else if (readable && stamp) {
    cached_ = Cached{*stamp, doc};
  }
  reconcile_locked(doc);
  return doc;
}

void AssetLibraryStore::save_locked(Json& lib) {
  normalize_asset_library(lib);
  const std::int64_t updated_at = timeutil::now_ms();
  lib["updated_at"] = updated_at;
  const std::string text = json::dump_pretty(lib, 2);
  fs::create_directories(loc_.data_dir);
  // A copy of what the storage gives whole; when it fails to, nothing is written.
  if (last_load_failed_) files::keep_backup_if_present(loc_.asset_library_path);
  files::write_atomic(loc_.asset_library_path, text);
  last_load_failed_ = false;
  cached_.reset();
  if (auto stamp = files::stamp(loc_.asset_library_path)) cached_ = Cached{*stamp, lib};
  if (live_updates_ != nullptr) live_updates_->broadcast_asset_library_updated(updated_at);
}

std::int64_t AssetLibraryStore::reconcile_locked(Json& lib) {
  if (!lib.is_object()) return 0;
  const std::string active = text_of(lib, "active_library_id");
  Json* library = find_asset_library(lib, active.empty() ? "default" : active);
  if (library == nullptr) return 0;
  Json& categories = (*library)["categories"];
  if (!categories.is_array()) categories = Json::array();

  // The generated categories: by id, else by type and name; created (in memory) when missing.
  std::size_t target[2] = {0, 0};
  bool created = false;
  for (int g = 0; g < 2; ++g) {
    const GeneratedCategory& want = kGenerated[g];
    target[g] = generated_category_index(categories, want);
    if (target[g] == categories.size()) {
      categories.push_back(category(want.id, want.name, want.type));
      created = true;
    }
  }

  const std::string prefix(kOutputUrlPrefix);
  auto url_of = [](const Json& item) { return text_of(item, "url"); };
  // Each URL is resolved once per run (the drop and the completion both ask).
  std::unordered_map<std::string, std::optional<fs::path>> resolved;
  auto file_of = [&](const std::string& url) -> std::optional<fs::path> {
    auto [it, fresh] = resolved.try_emplace(url);
    if (fresh) {
      auto path = media::output_file_from_url(loc_, url);
      std::error_code ec;
      if (path && fs::is_regular_file(*path, ec)) it->second = std::move(path);
    }
    return it->second;
  };
  // Items that are no objects, and `items` that are no lists, are left as they are.
  auto items_of = [](Json& cat) -> Json* {
    auto it = cat.find("items");
    return it != cat.end() && it->is_array() ? &*it : nullptr;
  };

  std::set<std::string> known;
  for (Json& cat : categories) {
    if (Json* items = items_of(cat)) {
      for (const Json& item : *items) {
        if (item.is_object()) known.insert(url_of(item));
      }
    }
  }

  std::int64_t added = 0;
  bool changed = false;

  // Entries whose file in the results folder is gone leave the library.
  for (Json& cat : categories) {
    Json* items = items_of(cat);
    if (items == nullptr) continue;
    Json kept = Json::array();
    bool dropped = false;
    for (Json& item : *items) {
      const std::string url = item.is_object() ? url_of(item) : std::string();
      if (url.starts_with(prefix) && !file_of(url)) {
        known.erase(url);
        dropped = true;
        continue;
      }
      kept.push_back(std::move(item));
    }
    *items = std::move(kept);
    changed = changed || dropped;
  }

  // Entries that point at an existing result get their file fields.
  for (Json& cat : categories) {
    Json* items = items_of(cat);
    if (items == nullptr) continue;
    for (Json& item : *items) {
      if (!item.is_object()) continue;
      const std::string url = url_of(item);
      if (!url.starts_with(prefix)) continue;
      const auto path = file_of(url);
      if (!path) continue;
      const std::string kind = output_media_kind(path->filename().string());
      if (kind.empty()) continue;
      const std::int64_t created = mtime_ms(*path);
      static constexpr std::string_view kNoted[] = {"file_path", "local_url", "filename", "kind",
                                                    "media_type", "mime_type", "source"};
      std::vector<std::optional<Json>> before;
      for (std::string_view key : kNoted) {
        auto it = item.find(std::string(key));
        before.push_back(it == item.end() ? std::nullopt : std::optional<Json>(*it));
      }
      auto set_default = [&](const char* key, Json v) {
        if (!item.contains(key)) item[key] = std::move(v);
      };
      set_default("file_path", fs::absolute(*path).string());
      set_default("local_url", url);
      set_default("filename", path->filename().string());
      item["kind"] = kind;
      item["media_type"] = kind;
      item["mime_type"] = helpers::content_type_for_path(path->string());
      set_default("created_at", created);
      set_default("source", std::string(kFoldSource));
      for (std::size_t k = 0; k < std::size(kNoted); ++k) {
        auto it = item.find(std::string(kNoted[k]));
        const std::optional<Json> now = it == item.end() ? std::nullopt : std::optional<Json>(*it);
        if (now != before[k]) changed = true;
      }
    }
  }

  // New files of the results folder, in name order.
  std::error_code ec;
  if (fs::is_directory(loc_.output_output_dir, ec)) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(loc_.output_output_dir)) entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    for (const fs::path& path : entries) {
      const std::string name = path.filename().string();
      std::error_code st;
      if (!fs::is_regular_file(path, st) || name.starts_with(".")) continue;
      const std::string kind = output_media_kind(name);
      if (kind.empty()) continue;
      const std::string url = media::output_url_for(name, "output");
      if (known.contains(url)) continue;
      Json item = Json::object();
      item["id"] = output_item_id(url);
      item["name"] = path.stem().string();
      item["url"] = url;
      item["file_path"] = fs::absolute(path).string();
      item["local_url"] = url;
      item["filename"] = name;
      item["kind"] = kind;
      item["media_type"] = kind;
      item["mime_type"] = helpers::content_type_for_path(name);
      item["created_at"] = mtime_ms(path);
      item["source"] = std::string(kFoldSource);
      Json& cat = categories[target[kind == "video" ? 1 : 0]];
      if (value::is_empty(value::get(cat, "items"))) cat["items"] = Json::array();
      if (!cat["items"].is_array()) throw std::runtime_error("asset library: the items of a category are not a list");
      cat["items"].push_back(std::move(item));
      known.insert(url);
      ++added;
      changed = true;
    }
  }

  if (added > 0 || changed) {
    save_locked(lib);  // its normalisation sets the top-level mirror again
  } else if (created) {
    // The top-level list mirrors the active library, which gained a category in memory only.
    lib["categories"] = categories;
  }
  return added;
}

}  // namespace morvat::libraries
