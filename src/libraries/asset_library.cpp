#include "libraries/asset_library.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <future>
#include <array>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/huge_pages.hpp"
#include "core/ids.hpp"
#include "core/json_paths.hpp"
#include "core/memory_return.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/value.hpp"
#include "diagnostics/live_updates.hpp"
#include "helpers/asset_lookups.hpp"
#include "helpers/canvas_values.hpp"
#include "helpers/common.hpp"
#include "helpers/media_types.hpp"
#include "http/response.hpp"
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
// The extension of a path's last component as fs::path::extension gives it ("" for ".", "..",
// and a name whose only dot begins it), without building a path.
std::string_view extension_of(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return {};
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view() : name.substr(dot);
}

std::string output_media_kind(std::string_view name) {
  const std::string_view ext = extension_of(name);
  if (ext.size() < 4 || ext.size() > 5) return {};
  const std::string lower = text::ascii_lower(ext);
  if (lower == ".mp4" || lower == ".webm" || lower == ".mov" || lower == ".m4v") return "video";
  if (lower == ".png" || lower == ".jpg" || lower == ".jpeg" || lower == ".webp" || lower == ".gif") return "image";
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

namespace {

// Whether an item holds its registrations in the current form already, with none of the old
// flat fields (the common case, which then costs no change).
bool registrations_current(const Json& item) {
  if (!item.is_object()) return true;
  bool registrations = false;
  for (const auto& [key, value] : item.get_ref<const Json::object_t&>()) {
    if (std::string_view(key) == std::string_view("registrations")) {
      if (!value.is_object()) return false;
      registrations = true;
    } else if ((key[0] == 'a' || key[0] == 'p' || key[0] == 'r') &&
               std::find(kAvatarFlatFields.begin(), kAvatarFlatFields.end(), key) != kAvatarFlatFields.end()) {
      return false;
    }
  }
  return registrations;
}

// The repairs of normalize_asset_library; the store's own documents hold no top-level copy of
// the active library's categories (`copy_mirror` false: null in its place, written from the
// library by asset_library_texts).
Json& normalize_document(Json& lib, std::vector<std::string>* repairs, bool copy_mirror) {
  if (!lib.is_object()) lib = default_asset_library();
  // The single-library form's categories (copied only when they make the library).
  const Json* legacy = nullptr;
  if (auto it = lib.find("categories"); it != lib.end() && it->is_array() && !it->empty()) legacy = &*it;
  Json libraries = Json::array();
  if (auto it = lib.find("libraries"); it != lib.end() && it->is_array()) libraries = std::move(*it);
  keep_objects(libraries, repairs, "a library");
  if (libraries.empty()) libraries.push_back(default_library(legacy != nullptr ? *legacy : default_categories()));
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
      for (Json& item : *items) {
        if (!registrations_current(item)) migrate_asset_item_registrations(item);
      }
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
  Json mirror;
  if (copy_mirror) mirror = active_entry["categories"].empty() ? Json::array() : active_entry["categories"];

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

}  // namespace

Json& normalize_asset_library(Json& lib, std::vector<std::string>* repairs) {
  return normalize_document(lib, repairs, true);
}

namespace {

template <class Doc>
auto find_library_in(Doc& lib, std::string_view library_id) -> decltype(&lib) {
  std::string wanted = library_id.empty() ? text_of(lib, "active_library_id") : std::string(library_id);
  wanted = std::string(text::trim(wanted));
  auto it = lib.find("libraries");
  if (it == lib.end() || !it->is_array() || it->empty()) return nullptr;
  for (auto& entry : *it) {
    if (text_of(entry, "id") == wanted) return &entry;
  }
  return &it->front();
}

}  // namespace

Json* find_asset_library(Json& lib, std::string_view library_id) {
  const Json* stored = value::get(lib, "libraries");
  if (stored == nullptr || !stored->is_array() || stored->empty()) normalize_asset_library(lib);
  return find_library_in(lib, library_id);
}

const Json* find_asset_library(const Json& lib, std::string_view library_id) {
  return lib.is_object() ? find_library_in(lib, library_id) : nullptr;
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

// ---- The texts ---------------------------------------------------------------------------------

namespace {

// The active library's categories, which the top-level "categories" copies: the library whose id
// is the active one, else the first.
const Json* mirrored_categories(const Json& doc, const Json** owner) {
  const Json* active = find_asset_library(doc);
  if (active == nullptr) return nullptr;
  const Json* categories = value::get(*active, "categories");
  if (categories == nullptr || !categories->is_array()) return nullptr;
  *owner = active;
  return categories;
}

constexpr json::DumpOptions kFileLayout{.indent = 2, .separators = json::Separators::Spaced, .ensure_ascii = false};
constexpr json::DumpOptions kReplyLayout{.indent = -1, .separators = json::Separators::Compact, .ensure_ascii = false};

// Appends `source` to `out`, its line breaks followed by `shift` more spaces (fewer where it is
// negative: a value written `-shift` spaces further in has at least that many after each break).
// A raw line break only ever ends a line: strings write theirs escaped. `source` may lie in `out`
// only when `out` has room for what is appended (its data then stays where it is).
void append_shifted(std::string& out, std::string_view source, int shift) {
  const std::size_t pad = shift > 0 ? static_cast<std::size_t>(shift) : 0;
  const std::size_t lines = pad > 0 ? static_cast<std::size_t>(std::count(source.begin(), source.end(), '\n')) : 0;
  const std::size_t start = out.size();
  out.resize(start + source.size() + lines * pad);
  const char* at = source.data();
  const char* const end = source.data() + source.size();
  char* put = out.data() + start;
  while (at < end) {
    const auto* line_end = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    const char* next = line_end != nullptr ? line_end + 1 : end;
    std::memcpy(put, at, static_cast<std::size_t>(next - at));
    put += next - at;
    at = next;
    if (line_end == nullptr) break;
    if (pad > 0) {
      std::memset(put, ' ', pad);
      put += pad;
    } else {
      at += -shift;
    }
  }
  out.resize(static_cast<std::size_t>(put - out.data()));
}

// The same for out[from, to), which is copied within `out`.
void append_shifted(std::string& out, std::size_t from, std::size_t to, int shift) {
  const std::size_t pad = shift > 0 ? static_cast<std::size_t>(shift) : 0;
  const std::size_t lines = pad > 0 ? static_cast<std::size_t>(std::count(out.begin() + from, out.begin() + to, '\n')) : 0;
  out.reserve(out.size() + (to - from) + lines * pad);
  append_shifted(out, std::string_view(out).substr(from, to - from), shift);
}

// Writes the document in both layouts at once, as json::dump_pretty(doc, 2) and
// json::dump_compact(doc) write it with the top-level "categories" holding a copy of the active
// library's categories. That list, most of the document, is written once per layout and copied
// to its second place; only the document, its "libraries" and the active library are walked here.
// From this size of the file's text on, the two texts are written at once on two threads.
constexpr std::size_t kTextsApartFrom = 8u << 20;

class TextsWriter {
 public:
  // With `pieces`, the file's text is handed over in pieces of some kFilePiece bytes as it is made
  // (the file only: `with_reply` false), and out.file is left empty.
  TextsWriter(const Json& doc, AssetLibraryTexts& out, bool with_file, bool with_reply = true,
              const AssetLibraryFilePieces* pieces = nullptr)
      : doc_(doc), out_(out), file_(with_file), reply_(with_reply), pieces_(pieces) {
    mirror_ = mirrored_categories(doc, &active_);
    libraries_ = value::get(doc, "libraries");
    if (pieces_ != nullptr) out_.file.reserve(kPieceRoom);
  }

  void write() {
    node(doc_, 0);
    hand_over(true);
    if (pieces_ != nullptr) out_.file = std::string();
  }

 private:
  // Pieces of a size the allocator maps apart (its threshold is 32 MiB), so that they go back to
  // the system with the save instead of staying free in the heap.
  static constexpr std::size_t kFilePiece = std::size_t{32} << 20;
  static constexpr std::size_t kPieceRoom = kFilePiece + kFilePiece / 8;
  // Where the list was placed in the file's text: a piece handed over (or the one being made).
  struct Place {
    std::size_t piece = 0;
    std::size_t at = 0;
  };
  Place place_now() const { return {handed_.size(), out_.file.size()}; }

  // The file's text made so far goes to the pieces' taker, once it is large enough (or `all`).
  void hand_over(bool all) {
    if (pieces_ == nullptr || out_.file.empty() || (!all && out_.file.size() < kFilePiece)) return;
    auto piece = std::make_shared<const std::string>(std::move(out_.file));
    out_.file = std::string();
    out_.file.reserve(kPieceRoom);
    // Kept until the list's second place is copied from them.
    handed_.push_back(copied_ ? nullptr : piece);
    (*pieces_)(std::move(piece));
  }

  void put(std::string_view text) {
    if (file_) out_.file.append(text);
    if (reply_) out_.reply.append(text);
  }
  void line(int level) {
    if (!file_) return;
    out_.file.push_back('\n');
    out_.file.append(static_cast<std::size_t>(level) * 2, ' ');
  }

  void mirror(int level) {
    if (!placed_) {
      placed_ = true;
      placed_level_ = level;
      if (pieces_ != nullptr) {
        // Down to each item, so that its text goes out while the rest is made.
        file_from_ = place_now();
        walk(*mirror_, level, 3);
        file_to_ = place_now();
        return;
      }
      file_at_ = out_.file.size();
      if (file_) json::dump_into(out_.file, *mirror_, kFileLayout, level);
      file_end_ = out_.file.size();
      reply_at_ = out_.reply.size();
      if (reply_) json::dump_into(out_.reply, *mirror_, kReplyLayout);
      reply_end_ = out_.reply.size();
      return;
    }
    const int shift = 2 * (level - placed_level_);
    if (pieces_ != nullptr) {
      // Copied from the pieces handed over (each ends where a value ends, never inside a line
      // break's indent), piece by piece.
      hand_over(true);
      for (std::size_t p = 0; p < file_from_.piece && p < handed_.size(); ++p) handed_[p].reset();
      for (std::size_t p = file_from_.piece; p <= file_to_.piece && p < handed_.size(); ++p) {
        const std::shared_ptr<const std::string> source = std::move(handed_[p]);  // not needed after this
        std::string_view text = *source;
        const std::size_t to = p == file_to_.piece ? file_to_.at : text.size();
        const std::size_t from = p == file_from_.piece ? file_from_.at : 0;
        // What is made so far goes first where the copy would not fit beside it.
        if (out_.file.size() + (to - from) + (to - from) / 8 > out_.file.capacity()) hand_over(true);
        append_shifted(out_.file, text.substr(from, to - from), shift);
        hand_over(false);
      }
      copied_ = true;
      return;
    }
    if (file_) append_shifted(out_.file, file_at_, file_end_, shift);
    if (reply_) append_shifted(out_.reply, reply_at_, reply_end_, 0);
  }

  void node(const Json& v, int level) {
    if (mirror_ != nullptr && &v == mirror_) return mirror(level);
    walk(v, level, &v == &doc_ || &v == libraries_ || &v == active_ ? 1 : 0);
  }

  // Writes `v` member by member down `depth` levels (where it is a list or object with members),
  // the values below as a whole.
  void walk(const Json& v, int level, int depth) {
    if (depth == 0 || !(v.is_object() || v.is_array()) || v.empty()) {
      if (file_) json::dump_into(out_.file, v, kFileLayout, level);
      if (reply_) json::dump_into(out_.reply, v, kReplyLayout);
      return;
    }
    const bool object = v.is_object();
    put(object ? "{" : "[");
    bool first = true;
    auto member = [&](const Json& child, const std::string* key) {
      if (!first) put(",");
      first = false;
      line(level + 1);
      if (key != nullptr) {
        const std::string key_text = json::dump_compact(Json(*key));
        if (file_) out_.file.append(key_text).append(": ");
        if (reply_) out_.reply.append(key_text).push_back(':');
      }
      // The top-level copy of the active library's categories, whatever the document holds there.
      if (key != nullptr && &v == &doc_ && *key == "categories" && mirror_ != nullptr) return mirror(level + 1);
      if (depth > 1) {
        walk(child, level + 1, depth - 1);
      } else {
        node(child, level + 1);
      }
      hand_over(false);
    };
    if (object) {
      for (const auto& [key, child] : v.get_ref<const Json::object_t&>()) member(child, &key);
    } else {
      for (const Json& child : v) member(child, nullptr);
    }
    line(level);
    put(object ? "}" : "]");
  }

  const Json& doc_;
  AssetLibraryTexts& out_;
  const bool file_;
  const bool reply_;
  const AssetLibraryFilePieces* pieces_;
  std::vector<std::shared_ptr<const std::string>> handed_;
  Place file_from_, file_to_;
  bool copied_ = false;
  const Json* active_ = nullptr;
  const Json* mirror_ = nullptr;
  const Json* libraries_ = nullptr;
  bool placed_ = false;  // the list is written once; its second place copies it
  int placed_level_ = 0;
  std::size_t file_at_ = 0, file_end_ = 0, reply_at_ = 0, reply_end_ = 0;
};

}  // namespace

http::Response asset_library_response(std::shared_ptr<const std::string> library, std::string members) {
  static constexpr std::string_view kOpening = "{\"library\":";
  members.push_back('}');
  const std::uint64_t length = kOpening.size() + library->size() + members.size();
  http::Response reply = http::Response::stream(
      "application/json", [library = std::move(library), members = std::move(members)](http::StreamSink& sink) {
        // Pieces of a size the connection hands to the socket at once: one piece is held apart.
        constexpr std::size_t kPiece = std::size_t{4} << 20;
        if (!sink.write(kOpening)) return;
        const std::string_view text = *library;
        for (std::size_t at = 0; at < text.size(); at += kPiece) {
          if (!sink.write(text.substr(at, kPiece))) return;
        }
        sink.write(members);
      });
  reply.stream_length = length;
  return reply;
}

const Json* active_asset_categories(const Json& doc) {
  const Json* owner = nullptr;
  return mirrored_categories(doc, &owner);
}

AssetLibraryTexts asset_library_texts(const Json& doc, bool with_file, std::size_t file_size, std::size_t reply_size,
                                      const AssetLibraryFilePieces& file_pieces) {
  AssetLibraryTexts out;
  const bool in_pieces = with_file && file_pieces && file_size >= kTextsApartFrom;
  // Room for what the last texts took, and some more: a large text never grows by copies, and
  // its fresh pages come as huge ones.
  if (with_file && !in_pieces) out.file.reserve(file_size + file_size / 16);
  out.reply.reserve(reply_size + reply_size / 16);
  memory::advise_huge_pages(out.file.data(), out.file.capacity());
  memory::advise_huge_pages(out.reply.data(), out.reply.capacity());
  // A large document's file text is written (or handed over in pieces) on a thread of its own
  // while this one writes the reply; the thread is joined before this returns, also when either
  // throws.
  if (with_file && file_size >= kTextsApartFrom) {
    AssetLibraryTexts file_part;
    file_part.file = std::move(out.file);
    std::future<void> file;
    try {
      file = std::async(std::launch::async, [&] {
        TextsWriter(doc, file_part, true, false, in_pieces ? &file_pieces : nullptr).write();
      });
    } catch (...) {
      // No thread to be had (none left, or no memory for one): one walk writes both, as for a
      // small document.
    }
    if (file.valid()) {
      TextsWriter(doc, out, false, true).write();
      file.get();
      out.file = std::move(file_part.file);
      return out;
    }
    out.file = std::move(file_part.file);
  }
  TextsWriter(doc, out, with_file).write();
  if (with_file && file_pieces) {
    file_pieces(std::make_shared<const std::string>(std::move(out.file)));
    out.file = std::string();
  }
  return out;
}

// ---- The store ---------------------------------------------------------------------------------

namespace {

// The pieces of a file's text on their way from the thread that makes them to those that write
// and hash them: each taker goes through all of them in order, at its own pace, and a piece goes
// once every taker is past it.
class FilePieces {
 public:
  explicit FilePieces(std::size_t takers) : taken_(takers, 0) {}

  void add(std::shared_ptr<const std::string> piece) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      pieces_.push_back(std::move(piece));
    }
    more_.notify_all();
  }
  // No more pieces; `failed` when the text was not made whole.
  void end(bool failed) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ended_ = true;
      failed_ = failed;
    }
    more_.notify_all();
  }
  bool failed() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return failed_;
  }
  // Calls `take` with each piece in order, until the end (or its first exception, which goes on);
  // `taker` is this one's number, below the count given.
  template <class Take>
  void each(std::size_t taker, Take&& take) {
    for (std::size_t next = 0;; ++next) {
      std::shared_ptr<const std::string> piece, done;  // `done` is freed without the lock
      {
        std::unique_lock<std::mutex> lock(mutex_);
        taken_[taker] = next;
        if (next > 0 && *std::min_element(taken_.begin(), taken_.end()) >= next) done = std::move(pieces_[next - 1]);
        more_.wait(lock, [&] { return next < pieces_.size() || ended_; });
        if (next >= pieces_.size() || failed_) return;
        piece = pieces_[next];
      }
      take(*piece);
    }
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable more_;
  std::vector<std::shared_ptr<const std::string>> pieces_;
  std::vector<std::size_t> taken_;  // how many pieces each taker is done with
  bool ended_ = false;
  bool failed_ = false;
};

fs::path absolute_normal(const fs::path& path) { return fs::absolute(path).lexically_normal(); }

// A name the results fold's URLs name as they are: the URL maps to the folder's entry of that name
// with no decoding, no sub-folder and no normalisation.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\%?#") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The text of an item's "url" as text_of gives it, without a copy where it is a string.
std::string_view url_of(const Json& item, std::string& scratch) {
  const Json* v = value::get(item, "url");
  if (v != nullptr && v->is_string()) return v->get_ref<const std::string&>();
  scratch = value::is_empty(v) ? std::string() : value::text_form(*v);
  return scratch;
}

// Whether a results-folder entry of this kind and type has all the file fields the fold gives
// (one pass over its members): then the fold has nothing to complete.
bool complete_output_entry(const Json& item, std::string_view kind, std::string_view mime) {
  using namespace std::string_view_literals;
  auto is_text = [](const Json& v, std::string_view want) {
    return v.is_string() && v.get_ref<const std::string&>() == want;
  };
  unsigned seen = 0;
  for (const auto& [stored, v] : item.get_ref<const Json::object_t&>()) {
    const std::string_view key = stored;
    if (key == "file_path"sv) {
      seen |= 1;
    } else if (key == "local_url"sv) {
      seen |= 2;
    } else if (key == "filename"sv) {
      seen |= 4;
    } else if (key == "created_at"sv) {
      seen |= 8;
    } else if (key == "source"sv) {
      seen |= 16;
    } else if (key == "kind"sv) {
      if (!is_text(v, kind)) return false;
      seen |= 32;
    } else if (key == "media_type"sv) {
      if (!is_text(v, kind)) return false;
      seen |= 64;
    } else if (key == "mime_type"sv) {
      if (!is_text(v, mime)) return false;
      seen |= 128;
    }
  }
  return seen == 255;
}

// The last extension of a name as helpers::file_extension takes it, ASCII letters lowered: a key
// that decides content_type_for_path as file_extension's own does, without its full lowering.
std::string extension_key(std::string_view name) {
  const std::string_view last = helpers::last_path_segment(name);
  const std::size_t first = last.find_first_not_of('.');
  const std::size_t dot = last.rfind('.');
  if (first == std::string_view::npos || dot == std::string_view::npos || dot < first) return {};
  return text::ascii_lower(last.substr(dot));
}


}  // namespace

// What the store knows of doc_ against the file.
struct AssetLibraryStore::Kept {
  files::Stamp stamp;   // the file's, when doc_ was read from it or written to it
  bool settled = false; // a later change of the file is sure to change its stamp
  std::string digest;   // the file's block digest, to tell by content while not settled
  std::shared_ptr<const std::string> text;  // the reply's text of doc_; null until asked for
  // The same text packed (zstd), kept once the library was not used for a moment (the text is
  // then let go); unpacked again for the next reader.
  std::shared_ptr<const std::string> packed;
  bool unpackable = false;  // packing failed: the text stays as it is (and doc_ is kept)

  // doc_ changed: neither text stands for it any more.
  void forget_texts() noexcept {
    text.reset();
    packed.reset();
    unpackable = false;
  }
};

namespace {

std::string pack_text(const std::string& text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const std::size_t made = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 1);
  if (ZSTD_isError(made) != 0) throw std::runtime_error(std::string("cannot pack: ") + ZSTD_getErrorName(made));
  out.resize(made);
  out.shrink_to_fit();
  return out;
}

// The top-level copy of the active library's categories, which the store's document holds as
// null: not built when the file or a reply text is read.
constexpr std::string_view kMirrorMember[] = {"categories"};

// Whether the document has a library (an object in "libraries"); else normalising makes one from
// the single-library form's top-level categories.
bool has_a_library(const Json& doc) {
  if (!doc.is_object()) return false;
  const auto it = doc.find("libraries");
  return it != doc.end() && it->is_array() && std::any_of(it->begin(), it->end(), [](const Json& e) { return e.is_object(); });
}

std::shared_ptr<const std::string> unpack_text(const std::string& packed) {
  const unsigned long long size = ZSTD_getFrameContentSize(packed.data(), packed.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) throw std::runtime_error("cannot unpack");
  // Room for the parser's padding after it, so that a document built again from it is read in place.
  std::string out;
  out.reserve(static_cast<std::size_t>(size) + json::kParsePadding);
  out.resize(static_cast<std::size_t>(size));
  const std::size_t made = ZSTD_decompress(out.data(), out.size(), packed.data(), packed.size());
  if (ZSTD_isError(made) != 0 || made != out.size()) throw std::runtime_error("cannot unpack");
  return std::make_shared<const std::string>(std::move(out));
}

}  // namespace

// The results folder's entries, kept while the folder keeps its stamp.
struct AssetLibraryStore::Listing {
  enum class Kind : unsigned char { Regular, Link, Other };
  struct Entry {
    std::string name;
    Kind kind;
  };
  std::optional<files::Stamp> stamp;  // nullopt: no folder there
  bool settled = false;
  bool confined = true;  // the folder lies inside the assets folder with its links resolved
  bool has_links = false;
  std::uint64_t generation = 0;
  std::vector<Entry> entries;  // in name order

  // The entry of this name, or entries.size(). `hint` is where the last one was found: items
  // often come in the folder's name order (or its reverse), so the next one is mostly beside it.
  std::size_t find(std::string_view name, std::size_t& hint) const {
    for (std::size_t at : {hint + 1, hint - 1, hint}) {
      if (at < entries.size() && entries[at].name == name) return hint = at;
    }
    const auto it = std::lower_bound(entries.begin(), entries.end(), name,
                                     [](const Entry& entry, std::string_view want) { return entry.name < want; });
    if (it == entries.end() || it->name != name) return entries.size();
    return hint = static_cast<std::size_t>(it - entries.begin());
  }
};

AssetLibraryStore::AssetLibraryStore(const Locations& loc, diagnostics::ConnectionManager* live_updates,
                                     diagnostics::LineSink console)
    : loc_(loc), console_(std::move(console)), live_updates_(live_updates) {
  try {
    saver_ = std::thread([this] { saver_loop(); });
  } catch (...) {
    // No thread to be had (or no memory for one): each session makes its own save, as before.
  }
}

AssetLibraryStore::~AssetLibraryStore() { finish(); }

void AssetLibraryStore::finish() noexcept {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  // The saver's running round ends first; sessions that save from here on write in turn.
  work_.notify_all();
  if (saver_.joinable()) saver_.join();
  // A fold that waited for its save is written at the end (a kill leaves it to the next start).
  // A document let go holds nothing the file lacks unless such a fold waits, and the files that
  // came since are folded by the next start.
  try {
    bool pending = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      pending = fold_unsaved_ || !doc_let_go_;
    }
    if (pending) save_pending();
  } catch (...) {
  }
  if (retiring_.valid()) retiring_.wait();
}

void AssetLibraryStore::save_pending() {
  Session session = open();  // a file changed from outside is read again and folded first
  if (fold_unsaved_) save_locked();
}

void AssetLibraryStore::set_pack_after(std::chrono::milliseconds unused) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    pack_after_ = unused;
  }
  work_.notify_all();
}

void AssetLibraryStore::set_let_go_after(std::chrono::milliseconds unused) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    let_go_after_ = unused;
  }
  work_.notify_all();
}

bool AssetLibraryStore::let_go_document() {
  Json gone;  // freed after the lock is let go
  // Sessions hold the lock for moments (none waits for an outside service with it), a save for
  // its write: waited for. Sessions waiting for it keep the document (may_let_go_locked).
  std::lock_guard<std::mutex> guard(mutex_);
  return may_let_go_locked() && let_go_locked(gone);
}

void AssetLibraryStore::set_quiet_save_after(std::chrono::milliseconds quiet) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    quiet_ = quiet;
  }
  work_.notify_all();
}

namespace {
// How long a round waits at most for sessions queued for the lock, whose changes then go into it.
constexpr auto kGatherAtMost = std::chrono::milliseconds(250);
// How often a round looks whether the answers of the last ones are sent, and how long it waits
// after that for their writers' next changes.
constexpr auto kAnswerPoll = std::chrono::milliseconds(5);
constexpr auto kComeBackWithin = std::chrono::milliseconds(30);

}  // namespace

void AssetLibraryStore::save_in_turn(std::unique_lock<std::mutex>& lock) {
  if (stopping_ || !saver_.joinable()) return save_locked();
  const std::uint64_t ticket = ++requested_;
  work_.notify_all();
  saved_.wait(lock, [&] { return durable_ >= ticket; });
  contenders_.fetch_sub(1);  // the round counted this session among those to come back
  for (const FailedRound& round : failed_) {
    if (round.error && ticket >= round.first && ticket <= round.last) std::rethrow_exception(round.error);
  }
}

void AssetLibraryStore::saver_loop() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    if (waiting_for_save_locked()) {
      // Sessions queued for the lock (and those the last round answered) come first: what they
      // change goes into this round.
      // So do the writers the last rounds answered while their answers are still being sent, and
      // a moment after: one that writes again (a batch, another tab) mostly comes back then, and
      // joins this round instead of waiting for it and then for one of its own.
      const auto until = Clock::now() + kGatherAtMost;
      auto answered = Clock::time_point::min();
      while (Clock::now() < until) {
        if (contenders_.load() > 0) {
          work_.wait_until(lock, until);
        } else if (answers_being_sent_locked()) {
          answered = Clock::now();
          work_.wait_for(lock, kAnswerPoll);
        } else if (Clock::now() < answered + kComeBackWithin) {
          work_.wait_until(lock, std::min(until, answered + kComeBackWithin));
        } else {
          break;
        }
      }
      answers_.clear();
      // Readers get the last round's saved text meanwhile (no fold now: the waiting changes are
      // not all done, a delete removes its files after its save).
      if (publish_due_) {
        publish_due_ = false;
        publish_locked(false);
      }
      const std::uint64_t first = durable_ + 1;
      const std::uint64_t last = requested_;
      std::exception_ptr error;
      try {
        save_locked();
      } catch (...) {
        error = std::current_exception();
      }
      durable_ = last;
      if (error) {
        failed_[failed_next_++ % failed_.size()] = {first, last, error};
      }
      contenders_.fetch_add(static_cast<int>(last - first + 1));
      publish_due_ = !error;
      saved_.notify_all();
      continue;
    }
    if (publish_due_) {
      // The answered sessions finish first (a delete removes its files after its save), and
      // readers that came meanwhile; then readers get the saved document's text without a wait.
      if (contenders_.load() > 0) {
        work_.wait_for(lock, kGatherAtMost);
        if (contenders_.load() > 0) continue;
      }
      publish_after_round_locked();
      continue;
    }
    if (stopping_) return;
    // The reply's text is packed once the library was not used for a moment.
    if (pack_due_locked()) {
      const auto read = Clock::time_point(Clock::duration(last_read_ns_.load()));
      const auto due = std::max(last_open_, read) + pack_after_;
      if (Clock::now() < due) {
        work_.wait_until(lock, due);
      } else {
        pack_locked();
      }
      continue;
    }
    const auto now = Clock::now();
    // A fold waits for its save: written once no session was opened for a while.
    if (fold_unsaved_ && now >= last_open_ + quiet_) {
      try {
        load_locked();  // a file changed from outside is read again and folded first
        if (fold_unsaved_) save_locked();
      } catch (...) {
        forget_locked();
        fold_unsaved_ = false;  // the next load reads the file and folds again
      }
      continue;
    }
    // The parsed document goes once no session opened it for a while; its many blocks are freed
    // without the lock, and their pages go back to the system.
    if (may_let_go_locked() && now >= last_open_ + let_go_after_) {
      Json gone;
      if (let_go_locked(gone)) {
        lock.unlock();
        gone = Json();
        memory::return_free_pages();
        lock.lock();
      }
      continue;
    }
    std::optional<Clock::time_point> next;
    if (fold_unsaved_) next = last_open_ + quiet_;
    if (may_let_go_locked()) next = std::min(next.value_or(Clock::time_point::max()), last_open_ + let_go_after_);
    if (next) {
      work_.wait_until(lock, *next);
    } else {
      work_.wait(lock);
    }
  }
}

bool AssetLibraryStore::answers_being_sent_locked() const {
  return std::any_of(answers_.begin(), answers_.end(), [](const auto& answer) { return !answer.expired(); });
}

void AssetLibraryStore::publish_after_round_locked() noexcept {
  publish_due_ = false;
  try {
    // The round's file is compared with its text once, here, so that readers get the text
    // without a session (and the next sessions need not compare).
    if (kept_ && !kept_->settled) {
      const auto stamp = files::stamp(loc_.asset_library_path);
      if (!stamp || *stamp != kept_->stamp || !confirm_kept_locked(*stamp)) return;
    }
    reconcile_locked(true);  // what a reader's session would fold; its save waits
    text_locked(true);
  } catch (...) {
    // the next reader's session folds and answers the failure
  }
}

void AssetLibraryStore::announce(std::int64_t updated_at) noexcept {
  if (live_updates_ == nullptr) return;
  try {
    live_updates_->broadcast_asset_library_updated(updated_at);
  } catch (...) {
  }
}

void AssetLibraryStore::hold_published_locked(bool hold) noexcept {
  std::lock_guard<std::mutex> guard(published_mutex_);
  if (published_) published_->own_write = hold;
}

AssetLibraryStore::Session::Session(AssetLibraryStore& store)
    : lock_(store.mutex_), store_(&store), doc_(&store.doc_) {}

AssetLibraryStore::Session::Session(Session&& other) noexcept
    : lock_(std::move(other.lock_)),
      store_(other.store_),
      doc_(other.doc_),
      touched_(other.touched_),
      saved_(other.saved_) {
  other.store_ = nullptr;
}

AssetLibraryStore::Session::~Session() {
  if (store_ != nullptr && lock_.owns_lock()) store_->end_session_locked(touched_);
}

std::int64_t AssetLibraryStore::Session::reconcile() { return store_->reconcile_locked(!touched_); }

void AssetLibraryStore::Session::save() {
  store_->save_in_turn(lock_);
  touched_ = false;
  saved_ = true;
}

std::shared_ptr<const std::string> AssetLibraryStore::Session::text() {
  std::shared_ptr<const std::string> text = store_->text_locked(!touched_);
  if (!saved_ || store_->stopping_ || !store_->saver_.joinable()) return text;
  // A saved session's answer: the next round sees it while it is being sent (see answers_).
  auto answer = std::make_shared<std::shared_ptr<const std::string>>(std::move(text));
  try {
    store_->answers_.push_back(answer);
  } catch (...) {
  }
  return std::shared_ptr<const std::string>(answer, answer->get());
}

AssetLibraryStore::Session AssetLibraryStore::open() {
  held_back_.wait(true);
  return open_ahead();
}

AssetLibraryStore::Session AssetLibraryStore::open_ahead() {
  contenders_.fetch_add(1);
  Session session(*this);
  contenders_.fetch_sub(1);
  last_open_ = std::chrono::steady_clock::now();
  load_locked();
  return session;
}

void AssetLibraryStore::hold_sessions_back() { held_back_.store(true); }

void AssetLibraryStore::let_sessions_in() noexcept {
  if (held_back_.exchange(false)) held_back_.notify_all();
}

void AssetLibraryStore::forget_locked() noexcept {
  // The published text stays: it stands for the file, whose stamps its readers check.
  kept_.reset();
  doc_let_go_ = false;  // the next load reads the file
  if (confirming_) {
    stale_confirming_ = std::move(confirming_->reading);  // its thread is waited for later
    confirming_.reset();
  }
  ++version_;
}

void AssetLibraryStore::changed_locked() noexcept {
  ++version_;
  withdraw_locked();
}

void AssetLibraryStore::withdraw_locked() noexcept {
  std::lock_guard<std::mutex> guard(published_mutex_);
  published_.reset();
}

std::shared_ptr<const std::string> AssetLibraryStore::published_text() {
  if (held_back_.load()) return nullptr;
  Published published;
  {
    std::lock_guard<std::mutex> guard(published_mutex_);
    if (!published_) return nullptr;
    published = *published_;
  }
  // Both stamps are sure to change with any change (settled when published): a reader that
  // finds them as they were reads the file as it was, also while a save is at work.
  if (!published.own_write && files::stamp(loc_.asset_library_path) != published.file) return nullptr;
  std::optional<files::Stamp> results;
  struct ::stat st {};
  if (::stat(loc_.output_output_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    results = files::stamp_of(st, loc_.output_output_dir);
  }
  if (results != published.results) return nullptr;
  last_read_ns_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  if (published.text) return published.text;
  // Packed while the library was not used: unpacked once for the readers until the next packing.
  std::lock_guard<std::mutex> guard(published_mutex_);
  if (!published_ || published_->packed != published.packed) return nullptr;
  try {
    if (!published_->text) {
      published_->text = unpack_text(*published_->packed);
      work_.notify_all();  // the saver packs it again once no reader came for a moment
    }
  } catch (...) {
    return nullptr;  // a session answers
  }
  return published_->text;
}

void AssetLibraryStore::end_session_locked(bool touched) noexcept {
  // The saver may wait for this session, or have a text to pack or a document to let go once the
  // library goes unused.
  work_.notify_all();
  if (!touched) {
    publish_locked();
    return;
  }
  // Taken to be changed and not saved: kept only when it is as it was after all (a refusal that
  // came before any change). While changes wait for their save, the document is theirs and goes
  // into it as it is.
  if (waiting_for_save_locked()) return;
  try {
    if (kept_ && (kept_->text || kept_->packed)) {
      const auto kept_text = kept_->text ? kept_->text : unpack_text(*kept_->packed);
      if (asset_library_texts(doc_, false, 0, reply_size_).reply == *kept_text) return;
    }
  } catch (...) {
  }
  forget_locked();
}

namespace {

// A read of a file's content for the comparison with a kept reading whose stamp is not settled.
// A stamp a fine time step settles within that step (mostly the store's own write just now) is
// waited for first: then one comparison stands for every later read, where one made at once
// would leave each read until then to compare again.
AssetLibraryStore::ContentReading read_content(const fs::path& path, const files::Stamp& stamp) {
  const std::int64_t latest = std::max(stamp.mtime_ns, stamp.ctime_ns);
  const std::int64_t wait = latest + files::time_step_ns(stamp.dev) + 1 - files::now_ns();
  if (wait > 0 && wait <= files::kFineTimeStepNs) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
  AssetLibraryStore::ContentReading reading;
  reading.started = files::now_ns();
  reading.digest = crypto::block_sha256_file_hex(path);
  return reading;
}

}  // namespace

bool AssetLibraryStore::confirm_kept_locked(const files::Stamp& stamp) {
  if (kept_->settled) return true;
  // Not settled (files::settled): a rewrite could have kept the stamp, so the content tells. A
  // save reads its file's content on a thread of its own (confirming_); else it is read here. A
  // read the storage fails fails the request.
  ContentReading reading;
  if (confirming_ && confirming_->stamp == stamp) {
    try {
      reading = confirming_->reading.get();
    } catch (...) {
      // read again here
    }
    confirming_.reset();
  }
  if (reading.digest.empty()) reading = read_content(loc_.asset_library_path, stamp);
  if (reading.digest != kept_->digest) return false;
  if (files::settled(stamp, reading.started)) kept_->settled = true;
  return true;
}

Json& AssetLibraryStore::load_locked() {
  // Changes that wait for their save are in the document alone: it is not read from the file
  // again (the round's save folds the results folder afterwards).
  if (waiting_for_save_locked()) return doc_;
  const fs::path& file = loc_.asset_library_path;
  const auto stamp = files::stamp(file);
  if (kept_ && stamp && *stamp == kept_->stamp && confirm_kept_locked(*stamp) && take_back_locked()) {
    loaded_whole_ = true;
    reconcile_locked(true);
    return doc_;
  }
  forget_locked();
  fold_unsaved_ = false;  // the fold is made again from the folder
  memory::ReturnAfterLarge large;  // what parsing a large file left free goes back afterwards
  const std::int64_t started = files::now_ns();
  // A failure of the storage escapes from here: the request fails, the file stays as it is and
  // no save is made from the default document.
  files::StoreFile found = files::read_store_file(file);
  if (found.found == files::StoreFile::Found::Nothing) {
    loaded_whole_ = true;
    doc_ = default_asset_library();
    save_locked();
    return doc_;
  }
  large.saw(found.bytes.size());
  if (file_size_ == 0) file_size_ = found.bytes.size();  // room for the first save's texts
  if (reply_size_ == 0) reply_size_ = found.bytes.size() * 3 / 4;
  Json doc;
  bool readable = false;
  const std::string& content = found.bytes;
  if (found.found == files::StoreFile::Found::Bytes) {
    try {
      doc = files::parse_store_text(content, {.unread_members = kMirrorMember});
      if (!has_a_library(doc)) doc = files::parse_store_text(content);
      readable = true;
    } catch (const json::ParseError&) {
    }
  }
  // An unusable file is kept on disk until a save replaces it, and then kept as a backup copy.
  last_load_failed_ = !readable;
  if (!readable) doc = default_asset_library();
  std::vector<std::string> repairs;
  normalize_document(doc, &repairs, false);
  doc_ = std::move(doc);
  loaded_whole_ = readable && repairs.empty();
  if (!repairs.empty()) {
    // The file as it was is kept as a backup before the save that stores the repair.
    for (const std::string& line : repairs) console_(line);
    last_load_failed_ = true;
  } else if (readable && stamp) {
    // Only a document read whole from a readable file is kept, with the stamp seen before the
    // read (a change after it shows in the stamp at the next open).
    kept_ = std::make_unique<Kept>();
    kept_->stamp = *stamp;
    kept_->settled = files::settled(*stamp, started);
    if (!kept_->settled) kept_->digest = crypto::block_sha256_hex(content);
  }
  found.bytes = std::string();
  reconcile_locked(true);
  return doc_;
}

void AssetLibraryStore::save_locked() {
  Json& lib = doc_;
  normalize_document(lib, nullptr, false);
  const std::int64_t updated_at = timeutil::now_ms();
  lib["updated_at"] = updated_at;
  forget_locked();  // until the file holds it
  // The texts are large blocks of their own, which go back to the system with them.
  fs::create_directories(loc_.data_dir);
  // The file is written and synced under a temporary name while its text and the reply's are
  // made, and replaces the library only once all of it is whole. Its content check (the stamp is
  // not settled right after the write) is the text's hash, made beside the write.
  // A copy of what the storage gives whole; when it fails to, nothing is written.
  if (last_load_failed_) files::keep_backup_if_present(loc_.asset_library_path);
  FilePieces pieces(2);  // the write, the hash
  files::AtomicWrite written(loc_.asset_library_path, files::AtomicWrite::InPieces{});
  auto write_pieces = [&] {
    pieces.each(0, [&](const std::string& piece) { written.append(piece); });
    if (!pieces.failed()) written.finish();
  };
  auto hash_pieces = [&] {
    crypto::BlockSha256 digest;
    pieces.each(1, [&](const std::string& piece) { digest.update(piece); });
    return digest.hex_digest();
  };
  std::future<void> writing;
  std::future<std::string> hashing;
  try {
    writing = std::async(std::launch::async, write_pieces);
    hashing = std::async(std::launch::async, hash_pieces);
  } catch (...) {
    // No thread to be had (none left, or no memory for one): written and hashed below, once the
    // texts are made. Nothing may leave here while a taker waits for pieces that never end.
  }
  std::size_t file_bytes = 0;
  AssetLibraryTexts texts;
  try {
    texts = asset_library_texts(lib, true, file_size_, reply_size_, [&](std::shared_ptr<const std::string> piece) {
      file_bytes += piece->size();
      pieces.add(std::move(piece));
    });
  } catch (...) {
    pieces.end(true);
    if (writing.valid()) writing.wait();
    if (hashing.valid()) hashing.wait();
    throw;
  }
  pieces.end(false);
  std::string written_digest;
  if (writing.valid()) {
    writing.get();  // the write's failure fails the save
  } else {
    write_pieces();
  }
  written_digest = hashing.valid() ? hashing.get() : hash_pieces();
  file_size_ = file_bytes;
  reply_size_ = texts.reply.size();
  // A large replaced file keeps a name of the program's temporaries until a thread of its own
  // removes it; where no such name can be made, the rename frees it as before.
  const fs::path& file = loc_.asset_library_path;
  if (retiring_.valid()) retiring_.wait();
  fs::path retired;
  if (file_bytes >= kTextsApartFrom) {
    retired = file.parent_path() / files::atomic_write_temporary_name(file.filename().string());
    if (::link(file.c_str(), retired.c_str()) != 0) retired.clear();
  }
  // Readers keep the text of the file as it was while it is replaced; then they wait for the
  // lock, ahead of the next round (they count among the sessions a round lets in first).
  hold_published_locked(true);
  try {
    written.commit();
  } catch (...) {
    hold_published_locked(false);
    if (!retired.empty()) ::unlink(retired.c_str());
    throw;
  }
  if (!retired.empty()) {
    try {
      retiring_ = std::async(std::launch::async, [retired] { ::unlink(retired.c_str()); });
    } catch (...) {
      ::unlink(retired.c_str());  // no thread to be had: the file is replaced, the save stands
    }
  }
  // The file is written: nothing from here fails the save. Until now readers had the text of the
  // file as it was.
  withdraw_locked();
  last_load_failed_ = false;
  fold_unsaved_ = false;
  keep_own_write_locked(file_bytes, texts.reply, written_digest);
  // The content comparison the next read needs is made now, off the request's path.
  if (kept_ && !kept_->settled) {
    try {
      confirming_.emplace(Confirming{kept_->stamp, std::async(std::launch::async, [path = file, stamp = kept_->stamp] {
                                       return read_content(path, stamp);
                                     })});
    } catch (...) {
      confirming_.reset();  // no thread to be had: the next read compares
    }
  }
  announce(updated_at);
}

void AssetLibraryStore::keep_own_write_locked(std::size_t file_size, std::string& reply, std::string& digest) noexcept {
  try {
    const fs::path& file = loc_.asset_library_path;
    // Written just now: within its file system's time step, so the stamp cannot tell yet and the
    // content does until an open finds the step past (confirm_kept_locked).
    const std::int64_t began = files::now_ns();
    const auto stamp = files::stamp(file);
    if (!stamp || stamp->size != static_cast<std::int64_t>(file_size)) return;
    auto kept = std::make_unique<Kept>();
    kept->stamp = *stamp;
    kept->settled = files::settled(*stamp, began);
    if (!kept->settled) kept->digest = std::move(digest);
    kept->text = std::make_shared<const std::string>(std::move(reply));
    kept_ = std::move(kept);
  } catch (...) {
    kept_.reset();  // read again at the next open
  }
}

std::shared_ptr<const std::string> AssetLibraryStore::text_locked(bool keep) {
  std::shared_ptr<const std::string> text;
  if (keep && kept_ && !kept_->text && kept_->packed) {
    try {
      kept_->text = unpack_text(*kept_->packed);
    } catch (...) {
      kept_->packed.reset();  // made again below
    }
  }
  if (keep && kept_ && kept_->text) {
    text = kept_->text;
  } else {
    text = std::make_shared<const std::string>(asset_library_texts(doc_, false, 0, reply_size_).reply);
    reply_size_ = text->size();
    if (keep && kept_) kept_->text = text;
  }
  if (keep) publish_locked();
  return text;
}

void AssetLibraryStore::publish_locked(bool folded) noexcept {
  // Readers may have the text without the lock while the file and the results folder keep stamps
  // that are sure to change, and (unless the text is a save's, given out while changes wait) a
  // fold would find nothing to do.
  if (!kept_ || (!kept_->text && !kept_->packed) || !kept_->settled || !listing_ ||
      (!listing_->settled && listing_->stamp) || (folded && folded_clean_ != std::pair(version_, listing_->generation))) {
    return;
  }
  std::lock_guard<std::mutex> guard(published_mutex_);
  std::shared_ptr<const std::string> text = kept_->text;
  // A packed text the readers had unpacked already stays unpacked for them.
  if (!text && published_ && kept_->packed && published_->packed == kept_->packed) text = published_->text;
  published_ = Published{kept_->stamp, listing_->stamp, std::move(text), kept_->packed};
}

bool AssetLibraryStore::pack_due_locked() {
  if (!kept_ || kept_->unpackable || !kept_->settled) return false;
  if (kept_->text) return true;
  std::lock_guard<std::mutex> guard(published_mutex_);
  return published_ && published_->text && published_->packed && published_->packed == kept_->packed;
}

void AssetLibraryStore::pack_locked() noexcept {
  try {
    if (!kept_->packed) kept_->packed = std::make_shared<const std::string>(pack_text(*kept_->text));
  } catch (...) {
    kept_->unpackable = true;
    return;
  }
  std::shared_ptr<const std::string> unpacked = std::move(kept_->text);
  kept_->text.reset();
  std::lock_guard<std::mutex> guard(published_mutex_);
  if (published_ && ((unpacked && published_->text == unpacked) || published_->packed == kept_->packed)) {
    published_->text.reset();
    published_->packed = kept_->packed;
  }
}

bool AssetLibraryStore::may_let_go_locked() const {
  return !doc_let_go_ && kept_ && !kept_->unpackable && doc_.is_object() && !waiting_for_save_locked() &&
         !publish_due_ && contenders_.load() == 0;
}

bool AssetLibraryStore::let_go_locked(Json& gone) noexcept {
  try {
    if (!kept_->packed) {
      if (!kept_->text) {
        kept_->text = std::make_shared<const std::string>(asset_library_texts(doc_, false, 0, reply_size_).reply);
      }
      pack_locked();
      if (!kept_->packed) return false;  // it cannot be packed: the document stays
    }
  } catch (...) {
    kept_->unpackable = true;
    return false;
  }
  gone = std::move(doc_);
  doc_ = Json();
  doc_let_go_ = true;
  return true;
}

bool AssetLibraryStore::take_back_locked() {
  if (!doc_let_go_) return true;
  try {
    // The reply's text is the document's compact text with the top-level copy of the active
    // library's categories, which the kept document holds as null.
    if (!kept_->text && !kept_->packed) throw std::logic_error("no text to build the document from");
    std::shared_ptr<const std::string> text = kept_->text ? kept_->text : unpack_text(*kept_->packed);
    const json::ParseOptions options{.unread_members = kMirrorMember};
    doc_ = json::parse_in_place(*text, options);
    doc_let_go_ = false;
    kept_->text = std::move(text);  // packed again once the library goes unused
    return true;
  } catch (...) {
    forget_locked();  // read from the file (and folded again) instead
    fold_unsaved_ = false;
    return false;
  }
}

const AssetLibraryStore::Listing& AssetLibraryStore::listing_locked() {
  const fs::path& folder = loc_.output_output_dir;
  const std::int64_t started = files::now_ns();
  std::optional<files::Stamp> stamp;
  struct ::stat st {};
  if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) stamp = files::stamp_of(st, folder);
  if (listing_ && listing_->stamp == stamp && (listing_->settled || !stamp)) return *listing_;

  auto fresh = std::make_unique<Listing>();
  fresh->stamp = stamp;
  fresh->generation = listing_ ? listing_->generation + 1 : 1;
  if (stamp) {
    fresh->settled = files::settled(*stamp, started);
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) throw std::system_error(errno, std::generic_category(), "cannot list " + folder.string());
    std::unique_ptr<DIR, int (*)(DIR*)> closing(dir, ::closedir);
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct ::stat own {};
        if (::fstatat(::dirfd(dir), entry->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0) {
          type = S_ISLNK(own.st_mode) ? DT_LNK : S_ISREG(own.st_mode) ? DT_REG : DT_DIR;
        }
      }
      const Listing::Kind kind = type == DT_REG   ? Listing::Kind::Regular
                                 : type == DT_LNK ? Listing::Kind::Link
                                                  : Listing::Kind::Other;
      fresh->has_links = fresh->has_links || kind == Listing::Kind::Link;
      fresh->entries.push_back({std::string(name), kind});
      errno = 0;
    }
    if (errno != 0) throw std::system_error(errno, std::generic_category(), "cannot list " + folder.string());
    std::sort(fresh->entries.begin(), fresh->entries.end(),
              [](const Listing::Entry& a, const Listing::Entry& b) { return a.name < b.name; });
    fresh->confined = files::is_within(loc_.assets_dir, folder);
  }
  listing_ = std::move(fresh);
  return *listing_;
}

namespace {

// An entry an earlier fold made with its file's name written into the URL as it stands, where the
// name holds a character the path rule decodes or cuts: that URL named another file. It gets the
// URL that names its own file (and the id that goes with it); true when it changed.
bool mend_written_fold_url(Json& item, std::string_view url) {
  if (url.find_first_of("%?#", kOutputUrlPrefix.size()) == std::string_view::npos) return false;
  if (text_of(item, "source") != kFoldSource) return false;
  const std::string name = text_of(item, "filename");
  if (url.substr(kOutputUrlPrefix.size()) != name) return false;
  const std::string written(url);
  const std::string named = media::output_url_for(name, "output");
  if (named == written) return false;
  if (text_of(item, "id") == output_item_id(written)) item["id"] = output_item_id(named);
  if (text_of(item, "local_url") == written) item["local_url"] = named;
  item["url"] = named;
  return true;
}

}  // namespace

std::int64_t AssetLibraryStore::reconcile_locked(bool may_skip) {
  Json& lib = doc_;
  if (!lib.is_object()) return 0;
  const std::string active = text_of(lib, "active_library_id");
  Json* library = find_asset_library(lib, active.empty() ? "default" : active);
  if (library == nullptr) return 0;
  // Listed first: a folder that cannot be listed fails the run before anything has changed.
  const Listing& listing = listing_locked();
  if (may_skip && folded_clean_ == std::pair(version_, listing.generation)) return 0;
  try {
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
    // Where output_file_from_url puts a URL that names a plain entry of the results folder.
    const fs::path listed_folder = absolute_normal(loc_.assets_dir) / "output";
    const bool by_listing = listing.confined && absolute_normal(loc_.output_output_dir) == listed_folder;
    // A run that looked at the disk for an entry, or met a link, tells nothing about the next one.
    bool clean = by_listing && !listing.has_links;

    // Each URL the listing cannot answer is resolved once per run (the drop and the completion
    // both ask).
    std::unordered_map<std::string, std::optional<fs::path>> resolved;
    auto file_of = [&](std::string_view url) -> std::optional<fs::path> {
      clean = false;
      auto [it, fresh] = resolved.try_emplace(std::string(url));
      if (fresh) {
        auto path = media::output_file_from_url(loc_, url);
        std::error_code ec;
        if (path && fs::is_regular_file(*path, ec)) it->second = std::move(path);
      }
      return it->second;
    };
    // The listing's entries that items name, and the other URLs of the results folder that items
    // name (sub-folders, escapes): none of them is new.
    std::vector<char> named(listing.entries.size(), 0);
    std::unordered_set<std::string_view> named_otherwise;
    std::size_t hint = 0;
    // Whether the URL's file is a regular file, from the listing where the URL names a plain
    // entry of the folder (which it marks as named); nullopt where only the disk can tell (a
    // link, a sub-folder, an escape).
    auto listed = [&](std::string_view url) -> std::optional<bool> {
      const std::string_view rest = url.substr(prefix.size());
      if (!by_listing || !plain_name(rest)) return std::nullopt;
      if (!listing.stamp) return false;
      const std::size_t at = listing.find(rest, hint);
      if (at == listing.entries.size()) return false;
      const Listing::Kind kind = listing.entries[at].kind;
      if (kind == Listing::Kind::Link) return std::nullopt;
      named[at] = 1;
      return kind == Listing::Kind::Regular;
    };
    // A URL of the results folder that a kept item names.
    auto name_url = [&](std::string_view url) {
      if (const std::size_t at = listing.find(url.substr(prefix.size()), hint); at < listing.entries.size()) {
        named[at] = 1;
      } else {
        named_otherwise.insert(url);
      }
    };
    // Items that are no objects, and `items` that are no lists, are left as they are.
    auto items_of = [](Json& cat) -> Json* {
      auto it = cat.find("items");
      return it != cat.end() && it->is_array() ? &*it : nullptr;
    };

    std::int64_t added = 0;
    bool changed = false;
    std::string scratch;

    // One walk over the items: those whose file in the results folder is gone are marked to
    // leave, those that point at an existing result and lack a file field to be completed, and
    // the URLs of the rest are known (views of the items' own texts, which stay where they are
    // while lists are rebuilt or appended to).
    struct Incomplete {
      Json* item;
      fs::path path;
    };
    std::vector<Incomplete> incomplete;
    std::deque<std::string> owned;  // the texts of URLs that are no strings
    std::unordered_map<std::string, std::string> mime_of_ext;
    for (Json& cat : categories) {
      Json* items = items_of(cat);
      if (items == nullptr) continue;
      std::vector<std::size_t> gone;
      const std::size_t first_incomplete = incomplete.size();
      for (std::size_t i = 0; i < items->size(); ++i) {
        Json& item = (*items)[i];
        if (!item.is_object()) continue;
        std::string_view url = url_of(item, scratch);
        if (!url.starts_with(prefix)) continue;  // only results-folder URLs can name a new file
        if (mend_written_fold_url(item, url)) {
          changed = true;
          url = url_of(item, scratch);
        }
        if (url.data() == scratch.data()) url = owned.emplace_back(scratch);
        std::optional<fs::path> path;
        if (const auto present = listed(url)) {
          if (!*present) {
            gone.push_back(i);
            continue;
          }
          const std::string_view name = url.substr(prefix.size());
          const std::string kind = output_media_kind(name);
          if (kind.empty()) continue;
          auto [mime, fresh] = mime_of_ext.try_emplace(extension_key(name));
          if (fresh) mime->second = helpers::content_type_for_path(name);
          if (complete_output_entry(item, kind, mime->second)) continue;
          path = listed_folder / std::string(name);
        } else {
          path = file_of(url);
          if (!path) {
            gone.push_back(i);
            continue;
          }
          name_url(url);
        }
        incomplete.push_back({&item, std::move(*path)});
      }
      if (gone.empty()) continue;
      // The kept items move into a new list; the entries to complete follow them there.
      Json kept = Json::array();
      kept.get_ref<Json::array_t&>().reserve(items->size() - gone.size());
      std::size_t next = 0;
      std::size_t follow = first_incomplete;
      for (std::size_t i = 0; i < items->size(); ++i) {
        if (next < gone.size() && gone[next] == i) {
          ++next;
          continue;
        }
        Json* before = &(*items)[i];
        Json& moved = kept.get_ref<Json::array_t&>().emplace_back(std::move(*before));
        if (follow < incomplete.size() && incomplete[follow].item == before) incomplete[follow++].item = &moved;
      }
      *items = std::move(kept);
      changed = true;
    }

    // Entries that point at an existing result get their file fields.
    for (Incomplete& entry : incomplete) {
      Json& item = *entry.item;
      const fs::path& path = entry.path;
      const std::string url(url_of(item, scratch));
      const std::string kind = output_media_kind(path.filename().string());
      if (kind.empty()) continue;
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
      set_default("file_path", fs::absolute(path).string());
      set_default("local_url", url);
      set_default("filename", path.filename().string());
      item["kind"] = kind;
      item["media_type"] = kind;
      item["mime_type"] = helpers::content_type_for_path(path.string());
      if (!item.contains("created_at")) item["created_at"] = mtime_ms(path);
      set_default("source", std::string(kFoldSource));
      for (std::size_t k = 0; k < std::size(kNoted); ++k) {
        auto it = item.find(std::string(kNoted[k]));
        const std::optional<Json> now = it == item.end() ? std::nullopt : std::optional<Json>(*it);
        if (now != before[k]) changed = true;
      }
    }

    // New files of the results folder, in name order.
    std::string url = prefix;
    for (std::size_t e = 0; e < listing.entries.size(); ++e) {
      const Listing::Entry& entry = listing.entries[e];
      const std::string& name = entry.name;
      // A name a reply cannot carry as it is is left out, as every listing of a user's folder does.
      if (named[e] || name.starts_with(".") || entry.kind == Listing::Kind::Other || !files::listable_name(name)) {
        continue;
      }
      const std::string kind = output_media_kind(name);
      if (kind.empty()) continue;
      url.resize(prefix.size());
      url += media::url_path_of(name);  // media::output_url_for(name, "output")
      if (named_otherwise.contains(url)) continue;
      const fs::path path = loc_.output_output_dir / name;
      std::error_code st;
      if (entry.kind == Listing::Kind::Link && !fs::is_regular_file(path, st)) continue;
      Json item = Json::object();
      item["id"] = output_item_id(url);
      item["name"] = fs::path(name).stem().string();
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
      ++added;
      changed = true;
    }

    if ((added > 0 || changed) && !(kept_ && !last_load_failed_)) {
      save_locked();
    } else if (added > 0 || changed) {
      // The fold's save waits for the next change or a quiet moment: it costs what the new files
      // are, and a start folds the folder again, so a kill loses nothing.
      changed_locked();
      kept_->forget_texts();
      fold_unsaved_ = true;
      work_.notify_all();
      announce(timeutil::now_ms());  // pages show the new files now
    } else if (created) {
      changed_locked();  // a category in memory only: the file is as it was, the document is not
      if (kept_) kept_->forget_texts();
    }
    if (clean) {
      folded_clean_ = std::pair(version_, listing.generation);
    } else {
      folded_clean_.reset();
    }
    return added;
  } catch (...) {
    forget_locked();  // changed in memory and not saved
    throw;
  }
}

}  // namespace morvat::libraries
