#include "libraries/asset_library_items.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/last_resort.hpp"
#include "core/rename.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/value.hpp"
#include "helpers/asset_lookups.hpp"
#include "helpers/canvas_values.hpp"
#include "helpers/common.hpp"
#include "helpers/media_types.hpp"
#include "libraries/asset_library.hpp"
#include "media/store.hpp"

namespace morvat::libraries {

namespace fs = std::filesystem;

namespace {

// The longest file name the file system takes, in bytes.
constexpr std::size_t kMaxFileNameBytes = 255;

// `name` without its last extension (dots that only begin the name do not count).
std::string stem_of(const std::string& name) {
  return name.substr(0, name.size() - helpers::file_extension(name).size());
}

// "lib_<12 hex>_<safe name>", the stem cut at a character boundary where the whole name would
// pass the file system's limit (a name of 120 Chinese characters is 360 bytes).
std::string stored_name_for(const std::string& safe) {
  std::string name = "lib_" + ids::random_hex(6) + "_" + safe;
  if (name.size() <= kMaxFileNameBytes) return name;
  const std::string ext = safe.substr(stem_of(safe).size());
  std::string head = name.substr(0, name.size() - ext.size());
  std::size_t end = kMaxFileNameBytes - ext.size();
  while (end > 0 && end < head.size() && (static_cast<unsigned char>(head[end]) & 0xC0) == 0x80) --end;
  head.resize(std::min(end, head.size()));
  return head + ext;
}

void copy_into(fs::path const& src, files::NewFile& out) {
  std::ifstream in(src, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + src.string());
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = in.gcount();
    if (got > 0) out.write(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + src.string());
}

Json* first_of_type(Json& categories, std::string_view type) {
  if (!categories.is_array()) return nullptr;
  for (Json& c : categories) {
    if (helpers::member_text(c, "type") == type) return &c;
  }
  return nullptr;
}

}  // namespace

std::string unique_asset_category_dir(const Locations& loc, const Json& library, const Json& base_name) {
  std::string base(text::trim_chars(helpers::sanitize_asset_name(base_name, "分组"), " ."));
  if (base.empty()) base = "分组";
  std::set<std::string> taken;
  if (const Json* categories = value::get(library, "categories"); categories != nullptr && categories->is_array()) {
    for (const Json& c : *categories) {
      if (!c.is_object()) continue;
      const std::string dir = helpers::member_text(c, "dir");
      if (!dir.empty()) taken.insert(dir);
    }
  }
  auto free = [&](const std::string& candidate) {
    std::error_code ec;
    return !taken.contains(candidate) && !fs::exists(fs::symlink_status(loc.asset_library_dir / candidate, ec));
  };
  std::string candidate = base;
  for (int n = 2; !free(candidate); ++n) candidate = base + "_" + std::to_string(n);
  return candidate;
}

std::optional<fs::path> asset_category_folder(const Locations& loc, std::string_view dir) {
  if (dir.empty()) return loc.asset_library_dir;
  return files::resolve_confined(loc.asset_library_dir, dir);
}

namespace {

// The stored copy and its item; `fill` writes the content, `source_name` gives kind and extension.
AssetItemFile store_item(const Locations& loc, const std::string& source_name, std::string_view name,
                         std::string_view subdir, const std::function<void(files::NewFile&)>& fill,
                         const fs::path* keep_time_of) {
  const std::string kind = helpers::asset_library_media_kind(source_name);
  const std::string fallback_ext = helpers::asset_library_safe_extension(source_name, kind);
  std::string safe = helpers::sanitize_asset_name(
      name.empty() ? Json(std::string(helpers::last_path_segment(source_name))) : Json(std::string(name)), "asset");
  if (helpers::file_extension(safe).empty()) safe += fallback_ext;

  const std::string folder_name(text::trim(text::trim_chars(subdir, "/")));
  const std::optional<fs::path> folder = asset_category_folder(loc, folder_name);
  if (!folder) throw Error(400, "非法路径");
  fs::create_directories(*folder);
  const fs::path pending = pending_folder(loc);

  files::NewFile out(pending);
  fill(out);
  const std::string stored = out.claim(free_in(*folder, [&] { return stored_name_for(safe); }));
  std::error_code ec;
  if (keep_time_of != nullptr) fs::last_write_time(pending / stored, fs::last_write_time(*keep_time_of), ec);

  const std::string rel = folder_name.empty() ? stored : folder_name + "/" + stored;
  Json item = Json::object();
  item["id"] = "asset_" + ids::random_hex(6);
  item["name"] = text::cp_cut(stem_of(safe), 120);
  item["url"] = media::library_copy_url_for(rel);
  item["kind"] = kind;
  item["created_at"] = timeutil::now_ms();
  MadeCopy copy{item["url"].get<std::string>(), *folder / stored, pending / stored};
  return {stored, std::move(item), std::move(copy)};
}

}  // namespace

AssetItemFile make_asset_library_item(const Locations& loc, const fs::path& src, std::string_view name,
                                      std::string_view subdir) {
  std::error_code ec;
  if (!fs::is_regular_file(src, ec)) throw std::system_error(ENOENT, std::generic_category(), "not a file: " + src.string());
  return store_item(loc, src.string(), name, subdir, [&](files::NewFile& out) { copy_into(src, out); }, &src);
}

AssetItemFile make_asset_library_item_from_data(const Locations& loc, std::string_view data, std::string_view source_name,
                                                std::string_view name, std::string_view subdir) {
  return store_item(loc, std::string(source_name), name, subdir, [&](files::NewFile& out) { out.write(data); }, nullptr);
}

namespace {

constexpr std::string_view kPendingFolder = ".pending";

fs::path absolute_normal(const fs::path& path) { return fs::absolute(path).lexically_normal(); }

}  // namespace

fs::path pending_folder(const Locations& loc) {
  fs::path out = absolute_normal(loc.asset_library_dir) / kPendingFolder;
  fs::create_directories(out);
  return out;
}

std::function<std::string()> free_in(const fs::path& folder, std::function<std::string()> propose) {
  return [folder, propose = std::move(propose)] {
    std::string name = propose();
    std::error_code ec;
    for (int attempt = 0; attempt < 100 && fs::exists(fs::symlink_status(folder / name, ec)); ++attempt) name = propose();
    return name;
  };
}

MadeCopy made_copy_of(const Locations& loc, const Json& item) {
  MadeCopy copy;
  copy.url = helpers::member_text(item, "url");
  const auto file = media::output_path_from_url(loc, copy.url);
  if (!file) return copy;
  copy.file = *file;
  const fs::path root = absolute_normal(loc.asset_library_dir);
  const fs::path rel = file->lexically_relative(root);
  // Only new files of the library lie pending; anything else a request names was made in place.
  if (!rel.empty() && *rel.begin() != ".." && *rel.begin() != kPendingFolder && file->has_filename()) {
    copy.pending = root / kPendingFolder / file->filename();
  }
  return copy;
}

void discard_asset_library_copy(const Locations& loc, const Json& item) { discard_copies({made_copy_of(loc, item)}); }

void discard_copies(const std::vector<MadeCopy>& made) noexcept {
  for (const MadeCopy& copy : made) {
    std::error_code ec;
    const fs::path& where = copy.pending.empty() ? copy.file : copy.pending;
    if (!where.empty()) fs::remove(where, ec);
  }
}

namespace {

// The same bytes in both files (a copy that crossed file systems is no link).
bool same_content(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const auto size = fs::file_size(a, ec);
  if (ec || fs::file_size(b, ec) != size || ec) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 16), q(1 << 16);
  while (x && y) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
  }
  return !x.bad() && !y.bad() && x.eof() && y.eof();
}

}  // namespace

void place_copy(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return;
  const int err = errno;
  // A folder on another file system (a second disk) takes a copy written in that folder.
  if (err != EXDEV && err != EPERM && err != EOPNOTSUPP && err != EMLINK) {
    throw std::system_error(err, std::generic_category(), "cannot place " + to.string());
  }
  files::NewFile out(to.parent_path());
  copy_into(from, out);
  const std::string name = to.filename().string();
  out.claim([&] { return name; });
  std::error_code ec;
  fs::last_write_time(to, fs::last_write_time(from, ec), ec);
}

bool is_copy_of(const fs::path& placed, const fs::path& copy) {
  struct stat a {}, b {};
  if (::lstat(placed.c_str(), &a) != 0 || ::lstat(copy.c_str(), &b) != 0 || !S_ISREG(a.st_mode)) return false;
  if (a.st_dev == b.st_dev) return a.st_ino == b.st_ino;
  return same_content(placed, copy);
}

void move_file_noreplace(const fs::path& from, const fs::path& to) {
  try {
    files::rename_noreplace(from, to);
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::cross_device_link) throw;
    place_copy(from, to);
    if (::unlink(from.c_str()) != 0 && errno != ENOENT) {
      const int err = errno;
      std::error_code ec;
      fs::remove(to, ec);  // the file stays where it was, once
      throw std::system_error(err, std::generic_category(), "cannot move " + from.string());
    }
  }
}

void put_copies_in_place(const std::vector<MadeCopy>& made, std::vector<const MadeCopy*>& placed) {
  placed.reserve(made.size());  // no growth (and no failure of it) once a copy is placed
  for (const MadeCopy& copy : made) {
    if (copy.pending.empty() || copy.file.empty()) continue;
    place_copy(copy.pending, copy.file);
    placed.push_back(&copy);
  }
}

void take_back_copies(const std::vector<MadeCopy>& made, const std::vector<const MadeCopy*>& placed,
                      const diagnostics::LineSink& console) noexcept {
  for (const MadeCopy& copy : made) {
    if (std::find(placed.begin(), placed.end(), &copy) != placed.end() && ::unlink(copy.file.c_str()) != 0 &&
        errno != ENOENT) {
      // Its twin stays, so the pending name stays with it: the next start settles the pair.
      const int err = errno;
      if (console) {
        last_resort::attempt("[asset library] taking back a copy", [&] {
          console("资产库副本撤回失败（下次启动时清理）: " + copy.file.string() + ": " + std::strerror(err));
        });
      }
      continue;
    }
    std::error_code ec;
    const fs::path& where = copy.pending.empty() ? copy.file : copy.pending;
    if (!where.empty()) fs::remove(where, ec);
  }
}

void release_pending(const std::vector<MadeCopy>& made, const diagnostics::LineSink& console) noexcept {
  for (const MadeCopy& copy : made) {
    if (copy.pending.empty() || copy.file.empty()) continue;
    // Left behind, it is settled by the next start: its place is taken, so it goes.
    if (::unlink(copy.pending.c_str()) != 0 && errno != ENOENT && console) {
      console("资产库待定副本删除失败: " + copy.pending.string() + ": " + std::strerror(errno));
    }
  }
}

void save_recording_copies(AssetLibraryStore::Session& session, const Locations&, const std::vector<MadeCopy>& made) {
  std::vector<const MadeCopy*> placed;
  try {
    put_copies_in_place(made, placed);
    session.save();
  } catch (...) {
    // Nothing names them (a save that fails has written nothing): the request fails with the
    // placing's or the save's own error.
    take_back_copies(made, placed);
    throw;
  }
  release_pending(made);
}

void save_recording(AssetLibraryStore::Session& session, const Locations& loc, const std::vector<Json>& made) {
  std::vector<MadeCopy> copies;
  for (const Json& item : made) copies.push_back(made_copy_of(loc, item));
  save_recording_copies(session, loc, copies);
}

std::vector<fs::path> pending_copies(const Locations& loc) {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path root = loc.asset_library_dir / kPendingFolder;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st;
    if (it->is_regular_file(st) && !files::is_program_temporary(it->path().filename().string())) out.push_back(it->path());
  }
  return out;
}

namespace {

// The resolved local file of an item's URL, or nullopt.
std::optional<fs::path> file_of_item(const Locations& loc, const Json& item) {
  const std::string url = helpers::member_text(item, "url");
  if (url.empty()) return std::nullopt;
  auto path = media::output_file_from_url(loc, url);
  if (!path) return std::nullopt;
  return path->lexically_normal();
}

// The `items` lists of every category of every library, with their library and category.
template <class Doc, class Visit>
void for_each_item_list(Doc& doc, Visit visit) {
  auto list = [](auto& record, const char* key) -> decltype(&record) {
    if (!record.is_object()) return nullptr;
    auto it = record.find(key);
    return it != record.end() && it->is_array() ? &*it : nullptr;
  };
  auto* libraries = list(doc, "libraries");
  if (libraries == nullptr) return;
  for (auto& library : *libraries) {
    auto* categories = list(library, "categories");
    if (categories == nullptr) continue;
    for (auto& category : *categories) {
      if (auto* items = list(category, "items")) visit(library, category, *items);
    }
  }
}

// A local media URL's path (its query cut off) and the path's last segment as it is written;
// nullopt for a URL that names no file under /assets or /output.
struct WrittenPath {
  std::string_view whole;
  std::string_view last;
};
std::optional<WrittenPath> written_path(std::string_view text) {
  if (!text.starts_with("/assets/") && !text.starts_with("/output/")) return std::nullopt;
  const std::string_view whole = text.substr(0, text.find('?'));
  return WrittenPath{whole, whole.substr(whole.rfind('/') + 1)};
}

// The last segment of the path a local media URL names, from its text; "" where the URL names
// none that way ("/assets/x/", "/assets/x/.."), so that only the full resolution can tell.
std::string last_segment_of(const Json& item) {
  const Json* url = value::get(item, "url");
  if (url == nullptr || !url->is_string()) return {};
  const auto path = written_path(url->get_ref<const std::string&>());
  if (!path) return {};
  // A last segment without escapes or backslashes is the decoded one as it stands: decoding what
  // comes before it cannot add a separator after it.
  const std::string_view raw = path->last;
  if (raw.find_first_of("%\\") == std::string_view::npos && text::is_valid_utf8(raw)) {
    return raw == "." || raw == ".." ? std::string() : std::string(raw);
  }
  std::string decoded = text::percent_decode(path->whole);
  const std::size_t cut = decoded.find_last_of("/\\");
  decoded.erase(0, cut == std::string::npos ? 0 : cut + 1);
  return decoded == "." || decoded == ".." ? std::string() : decoded;
}

// Of a results or library URL whose last segment holds escapes but no separator, even an escaped
// one, what comes before the first escape: the start of last_segment_of's name as it stands
// (decoding, and the repair of bad UTF-8 after it, leave whole characters before it alone).
std::optional<std::string_view> undecoded_head(std::string_view text) {
  const auto path = written_path(text);
  if (!path) return std::nullopt;
  const std::string_view raw = path->last;
  const std::size_t escape = raw.find('%');
  if (escape == std::string_view::npos || escape == 0 || raw.find('\\') != std::string_view::npos) return std::nullopt;
  for (std::size_t at = escape; at != std::string_view::npos; at = raw.find('%', at + 1)) {
    const std::string_view code = raw.substr(at + 1, 2);
    if (text::iequals_ascii(code, "2f") || text::iequals_ascii(code, "5c")) return std::nullopt;
  }
  const std::string_view head = raw.substr(0, escape);
  if (!text::is_valid_utf8(head)) return std::nullopt;
  return head;
}

// Whether an item's URL may name one of the paths: its last segment is one of theirs, or only
// the full resolution can tell. Most items of a large library fail this at the cost of a decode.
class Candidates {
 public:
  explicit Candidates(const std::set<fs::path>& paths) {
    for (const fs::path& path : paths) names_.insert(path.filename().string());
  }
  bool may_name(const Json& item) const {
    if (!item.is_object() || names_.empty()) return false;
    const Json* url = value::get(item, "url");
    if (url == nullptr || value::is_empty(url)) return false;
    if (!url->is_string()) return true;  // a number or other text form: resolved in full
    if (const auto head = undecoded_head(url->get_ref<const std::string&>())) {
      if (std::none_of(names_.begin(), names_.end(), [&](const std::string& n) { return n.starts_with(*head); })) {
        return false;
      }
    }
    const std::string name = last_segment_of(item);
    return name.empty() || names_.contains(name);
  }

 private:
  std::unordered_set<std::string> names_;
};

// The paths of `paths` that items of `doc` name, by `resolve` (which turns an item into its
// path), the items that `skip` picks aside.
template <class Resolve, class Skip>
std::set<fs::path> named_among(const Json& doc, const std::set<fs::path>& paths, Resolve resolve, Skip skip) {
  std::set<fs::path> named;
  const Candidates candidates(paths);
  for_each_item_list(doc, [&](const Json& library, const Json& category, const Json& items) {
    for (const Json& item : items) {
      if (!candidates.may_name(item) || skip(library, category, item)) continue;
      if (auto path = resolve(item); path && paths.contains(*path)) named.insert(std::move(*path));
    }
  });
  return named;
}

}  // namespace

std::set<fs::path> files_of(const Locations& loc, const std::vector<Json>& removed) {
  std::set<fs::path> out;
  for (const Json& item : removed) {
    if (auto path = file_of_item(loc, item)) out.insert(std::move(*path));
  }
  return out;
}

std::set<fs::path> files_held_by(const Locations& loc, const Json& doc, const std::set<fs::path>& paths) {
  return named_among(doc, paths, [&](const Json& item) { return file_of_item(loc, item); },
                     [](const Json& library, const Json& category, const Json& item) {
                       return is_folded_output_entry(library, category, item);
                     });
}

void drop_folded_entries(const Locations& loc, Json& doc, const std::vector<Json>& removed,
                         const std::set<fs::path>& held) {
  std::set<fs::path> going;
  for (const fs::path& path : files_of(loc, removed)) {
    if (!held.contains(path)) going.insert(path);
  }
  if (going.empty()) return;
  const Candidates candidates(going);
  for_each_item_list(doc, [&](const Json& library, const Json& category, Json& items) {
    auto drop = [&](const Json& item) {
      if (!candidates.may_name(item) || !is_folded_output_entry(library, category, item)) return false;
      const auto path = file_of_item(loc, item);
      return path && going.contains(*path);
    };
    if (std::none_of(items.begin(), items.end(), drop)) return;
    Json kept = Json::array();
    for (Json& item : items) {
      if (!drop(item)) kept.push_back(std::move(item));
    }
    items = std::move(kept);
  });
}

void settle_pending_copies(const Locations& loc, const Json& doc, const std::vector<fs::path>& pending,
                           const diagnostics::LineSink& console) noexcept {
  if (pending.empty()) return;
  try {
    const fs::path root = absolute_normal(loc.asset_library_dir);
    const fs::path pending_root = root / kPendingFolder;
    // The places the document names for files of these names (a copy's stored name is its own).
    std::set<fs::path> names;
    for (const fs::path& path : pending) names.insert(pending_root / path.filename());
    std::map<std::string, std::vector<fs::path>> named;
    const Candidates candidates(names);
    for_each_item_list(doc, [&](const Json&, const Json&, const Json& items) {
      for (const Json& item : items) {
        if (!candidates.may_name(item)) continue;
        const auto place = media::output_path_from_url(loc, helpers::member_text(item, "url"));
        if (!place || !place->has_filename()) continue;
        const fs::path rel = place->lexically_relative(root);
        if (rel.empty() || *rel.begin() == "..") continue;
        named[place->filename().string()].push_back(*place);
      }
    });
    // The folders a copy may have been placed in: the library folder and the categories' own.
    std::set<fs::path> folders{root};
    for_each_item_list(doc, [&](const Json&, const Json& category, const Json&) {
      const std::string dir(text::trim(text::trim_chars(helpers::member_text(category, "dir"), "/")));
      if (dir.empty()) return;
      if (auto folder = asset_category_folder(loc, dir)) folders.insert(absolute_normal(*folder));
    });
    std::size_t placed = 0, removed = 0;
    for (const fs::path& path : pending) {
      const fs::path copy = pending_root / path.filename();
      const auto it = named.find(copy.filename().string());
      const std::vector<fs::path> places = it == named.end() ? std::vector<fs::path>() : it->second;
      // A category's own folder may be called so: a file the document names where it lies stays.
      if (std::find(places.begin(), places.end(), copy) != places.end()) continue;
      try {
        std::error_code ec;
        auto free_place = std::find_if(places.begin(), places.end(),
                                       [&](const fs::path& place) { return !fs::exists(fs::symlink_status(place, ec)); });
        if (free_place != places.end()) {
          // Named by the saved library at a free place (a run that placed copies after its save).
          fs::create_directories(free_place->parent_path());
          place_copy(copy, *free_place);
          ++placed;
        } else if (places.empty()) {
          // Named by no saved library, so never answered: its placed twin, put there before a save
          // that was cut, goes with it.
          for (const fs::path& folder : folders) {
            const fs::path twin = folder / copy.filename();
            if (is_copy_of(twin, copy)) fs::remove(twin);
          }
          ++removed;
        } else {
          ++removed;  // its item's file is in place: the request was done
        }
        fs::remove(copy);
      } catch (const std::exception& e) {
        console(std::string("资产库待定副本处理失败: ") + e.what());
      }
    }
    if (placed + removed > 0) {
      console("资产库待定副本：归位 " + std::to_string(placed) + " 个，删除 " + std::to_string(removed) + " 个");
    }
  } catch (const std::exception& e) {
    console(std::string("资产库待定副本处理失败: ") + e.what());
  }
}

void remove_asset_library_file(const Locations& loc, const Json& item, const std::set<fs::path>& held,
                               const diagnostics::LineSink& console) {
  try {
    const std::string url = item.is_object() ? helpers::member_text(item, "url") : std::string();
    const auto path = media::output_file_from_url(loc, url);
    if (!path || held.contains(path->lexically_normal())) return;
    if (fs::is_regular_file(*path)) fs::remove(*path);
  } catch (const std::exception& e) {
    console(std::string("删除资产文件失败: ") + e.what());
  }
}

Json persist_generated_video_asset(AssetLibraryStore& store, const Locations& loc, std::string_view url,
                                   std::string_view name) {
  const auto path = media::output_file_from_url(loc, url);
  std::error_code ec;
  if (!path || !fs::is_regular_file(*path, ec)) return Json::object();
  auto session = store.open();
  Json& doc = session.doc();
  const std::string active = helpers::member_text(doc, "active_library_id");
  Json* library = find_asset_library(doc, active.empty() ? "default" : active);
  if (library == nullptr) return Json::object();
  Json& categories = (*library)["categories"];
  if (!categories.is_array()) categories = Json::array();
  Json* category = first_of_type(categories, "video");
  if (category == nullptr) {
    Json made = Json::object();
    made["id"] = ids::prefixed("cat_");
    made["name"] = "视频";
    made["type"] = "video";
    made["items"] = Json::array();
    categories.push_back(std::move(made));
    category = &categories.back();
  }
  AssetItemFile made = make_asset_library_item(loc, *path, name.empty() ? path->filename().string() : std::string(name),
                                               helpers::member_text(*category, "dir"));
  made.item["kind"] = "video";
  made.item["media_type"] = "video";
  made.item["mime_type"] = helpers::content_type_for_path(path->string());
  Json& items = (*category)["items"];
  if (!items.is_array()) items = Json::array();
  items.push_back(made.item);
  save_recording(session, loc, {made.item});
  return made.item;
}

}  // namespace morvat::libraries
