#include "media/favorites.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "core/file_stamp.hpp"
#include "core/files.hpp"
#include "core/tables.hpp"
#include "core/text.hpp"
#include "helpers/asset_lookups.hpp"
#include "helpers/common.hpp"
#include "helpers/kept_documents.hpp"
#include "helpers/upload_names.hpp"

#include "media/content_hashes.hpp"

namespace morvat::media {

namespace fs = std::filesystem;

Json img2img_assets_favorites_load(const Locations& loc) {
  const fs::path& file = loc.img2img_assets_favorites_file;
  const std::optional<std::string> read = files::read(file);
  if (!read) return Json::array();
  const std::string& content = *read;
  if (!text::is_valid_utf8(content)) throw std::runtime_error("favourites file is not UTF-8: " + file.string());
  Json doc;
  try {
    doc = files::parse_store_text(content);
  } catch (const json::ParseError&) {
    return Json::array();
  }
  Json out = Json::array();
  if (!doc.is_object()) return out;
  auto items = doc.find("items");
  if (items == doc.end() || !items->is_array()) return out;
  for (Json& item : *items) {
    if (item.is_object()) out.push_back(std::move(item));
  }
  return out;
}

void img2img_assets_favorites_save(const Locations& loc, const Json& items) {
  fs::create_directories(loc.data_dir);
  // What the reader passed over as no favourites is kept, not overwritten.
  helpers::keep_unless_list_document(loc.img2img_assets_favorites_file, "items");
  Json doc = Json::object();
  doc["items"] = items;
  files::write_atomic(loc.img2img_assets_favorites_file, json::dump_pretty(doc, 2));
}

namespace {

bool listed_name(std::string_view name) {
  if (name.starts_with(".") || name.starts_with("mask_") || name.starts_with("edit_")) return false;
  // A name a reply cannot carry as it is would be listed as another file's.
  if (!files::listable_name(name)) return false;
  return tables::contains(tables::IMG2IMG_ASSETS_MEDIA_EXTS, text::lower(fs::path(name).extension().string()));
}

// The folder's media file names in the listing's order; every name of the folder in `present`.
// A folder that cannot be listed gives none (`listed` false); a failure of an entry's file-type
// test reaches the caller.
std::vector<std::string> media_names(const fs::path& folder, std::set<std::string>& present, bool& listed) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  listed = !ec;
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::string name = entry.path().filename().string();
    present.insert(name);
    if (!entry.is_regular_file()) continue;  // a failure of this test reaches the caller
    if (listed_name(name)) names.push_back(std::move(name));
  }
  listed = !ec;
  return names;
}

struct Scanned {
  std::int64_t created_at;
  const std::string* text;
};

// Appends the items to `out` as one list, newest first (stable).
void append_joined(std::string& out, std::vector<Scanned>& items) {
  std::stable_sort(items.begin(), items.end(), [](const Scanned& a, const Scanned& b) { return a.created_at > b.created_at; });
  std::size_t bytes = 2;
  for (const Scanned& s : items) bytes += s.text->size() + 1;
  out.reserve(out.size() + bytes);
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) out.append(i == 0 ? "" : ",").append(*items[i].text);
  out.push_back(']');
}

}  // namespace

void AssetFolderListings::scan(std::string& out, const fs::path& folder, std::string_view url_prefix,
                               std::string_view source, ContentHashes* hashes, Folder* kept) {
  const std::int64_t began = files::now_ns();
  const std::optional<files::Stamp> folder_stamp = files::stamp(folder);
  Folder unkept;
  Folder& state = kept != nullptr ? *kept : unkept;
  if (kept == nullptr || !folder_stamp || kept->stamp != *folder_stamp || !kept->settled) {
    // Listed again: the files of names still there keep what was read of them.
    std::set<std::string> present;
    bool listed = false;
    std::vector<std::string> names = media_names(folder, present, listed);
    if (hashes != nullptr && listed) hashes->keep_only(folder, present);
    std::unordered_map<std::string_view, std::size_t> before;
    before.reserve(state.names.size());
    for (std::size_t i = 0; i < state.names.size(); ++i) before.emplace(state.names[i], i);
    std::vector<File> files(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (const auto found = before.find(names[i]); found != before.end()) files[i] = std::move(state.files[found->second]);
    }
    state.names = std::move(names);
    state.files = std::move(files);
    state.stamp = folder_stamp.value_or(files::Stamp{});
    state.settled = listed && folder_stamp && files::settled(*folder_stamp, began);
  }
  // Each file is looked at by its name in the folder (one stat, links followed).
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    state = Folder{};
    out.append("[]");
    return;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{dir};
  std::vector<Scanned> items;
  items.reserve(state.names.size());
  for (std::size_t i = 0; i < state.names.size(); ++i) {
    const std::string& name = state.names[i];
    File& file = state.files[i];
    struct ::stat st {};
    if (::fstatat(dir, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) {
      file = File{};  // gone or no file now
      continue;
    }
    const files::Stamp stamp = files::stamp_of(st);
    if (!(file.settled && file.stamp == stamp)) {
      const fs::path path = folder / name;
      file.stamp = stamp;
      file.settled = files::settled(stamp, began);
      // Milliseconds since the epoch, the fraction cut (toward zero).
      file.created_at = stamp.mtime_ns / 1000000;
      Json item = Json::object();
      item["name"] = name;
      item["url"] = std::string(url_prefix) + "/" + text::percent_encode(name, "/");
      item["kind"] = helpers::asset_library_media_kind(name);
      item["size"] = stamp.size;
      item["created_at"] = file.created_at;
      item["modified_at"] = file.created_at;
      item["source"] = std::string(source);
      if (hashes == nullptr) {
        item["fingerprint"] = helpers::img2img_assets_file_fingerprint(source, name, path);
      } else {
        try {
          item["fingerprint"] = std::string(source) + ":sha256:" + hashes->sha256(path);
        } catch (const std::exception&) {
          item["fingerprint"] = helpers::img2img_assets_fingerprint(source, name);
          file.settled = false;  // read again next time: it may become readable without a new stamp
        }
      }
      file.text = json::dump_compact(item);
    }
    items.push_back({file.created_at, &file.text});
  }
  append_joined(out, items);
}

void AssetFolderListings::listing(std::string& out, const fs::path& folder, std::string_view url_prefix,
                                  std::string_view source, ContentHashes& hashes) {
  std::lock_guard guard(mutex_);
  scan(out, folder, url_prefix, source, &hashes, &folders_[folder.string()]);
}

Json img2img_assets_scan_dir(const fs::path& folder, std::string_view url_prefix, std::string_view source,
                             ContentHashes* hashes) {
  std::string out;
  AssetFolderListings::scan(out, folder, url_prefix, source, hashes, nullptr);
  return json::parse(out);
}

std::optional<std::pair<fs::path, std::string>> img2img_assets_dir_for_source(const Locations& loc,
                                                                               std::string_view source) {
  if (source == "input") return std::make_pair(loc.output_input_dir, std::string("/assets/input"));
  if (source == "output") return std::make_pair(loc.output_output_dir, std::string("/assets/output"));
  return std::nullopt;
}

}  // namespace morvat::media
