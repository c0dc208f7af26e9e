/*
 * Turns a folder on disk into a nested JSON tree of its media files, and a picture file into a
 * data URL. The tree comes from a recursive, depth-first walk: scan_shared_tree makes one Walk and
 * hands it by reference through the recursion, so the file limit and the loop guard hold for the
 * whole tree and not for a single folder. The data URL function shares no state with the walk.
 */
#include "libraries/shared_scan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/tables.hpp"
#include "core/text.hpp"
#include "helpers/asset_lookups.hpp"
#include "helpers/common.hpp"
#include "helpers/media_types.hpp"
#include "media/image.hpp"
#include "media/references.hpp"

namespace morvat::libraries {

namespace fs = std::filesystem;

namespace {

struct Walk {
  fs::path root;  // the shared folder: a folder link leading out of it is not entered
  // Files listed so far in the whole tree; folders do not count.
  std::int64_t count = 0;
  std::set<std::pair<dev_t, ino_t>> open_folders;  // the folders on the current path (loop guard)
};

// Carries the lower-case name along, so the sort does not compute it again for each comparison.
struct Entry {
  std::string name;
  std::string lower;
  bool is_dir;
};

// With folder_id "a1", the top node gets the id "a1:__root__" and the sub-folder "pics/x" gets
// "a1:pics/x".
Json scan(std::string_view folder_id, const fs::path& folder_abs, std::string_view rel_prefix,
          std::string_view display, Walk& walk) {
  Json node = Json::object();
  node["id"] = std::string(folder_id) + ":" + (rel_prefix.empty() ? std::string("__root__") : std::string(rel_prefix));
  std::string name(display);
  if (name.empty()) name = folder_abs.filename().string();
  if (name.empty()) name = folder_abs.string();
  node["name"] = name;
  node["path"] = std::string(rel_prefix);
  node["items"] = Json::array();
  node["children"] = Json::array();

  // stat follows links, so device and inode name the real folder whichever path led to it.
  struct stat self{};
  if (::stat(folder_abs.c_str(), &self) != 0) return node;
  const auto key = std::make_pair(self.st_dev, self.st_ino);
  // Must not erase the key on this exit: it belongs to the call further up that is still walking
  // the folder.
  if (!walk.open_folders.insert(key).second) return node;  // a link back into the walk

  // Only names the file link and the import can name again (files::listed_entries).
  std::optional<std::vector<files::ListedEntry>> listed = files::listed_entries(folder_abs);
  if (!listed) {
    // Without this erase, a later link to the same folder would be taken for a loop.
    walk.open_folders.erase(key);
    return node;
  }
  std::vector<Entry> entries;
  entries.reserve(listed->size());
  for (files::ListedEntry& e : *listed) {
    std::string lower = text::lower(e.name);
    entries.push_back({std::move(e.name), std::move(lower), e.is_dir});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.lower < b.lower;  // UTF-8 byte order is code point order
  });

  for (const Entry& entry : entries) {
    // Tested again after each child returns, so once the limit is reached every level stops on its
    // way out. Files sort after folders, so a full sub-folder can leave no room for the files
    // beside it.
    if (walk.count >= tables::SHARED_SCAN_MAX_ENTRIES) break;
    if (entry.name.starts_with(".")) continue;
    // At the top the prefix is empty: "/a.png" loses its slash and becomes "a.png". Below "pics"
    // the result is "pics/a.png".
    std::string rel = std::string(rel_prefix) + "/" + entry.name;
    while (rel.starts_with("/")) rel.erase(0, 1);
    const fs::path abs = folder_abs / entry.name;
    if (entry.is_dir) {
      std::error_code link_ec;
      if (fs::is_symlink(abs, link_ec) && !files::is_within(walk.root, abs)) continue;
      Json child = scan(folder_id, abs, rel, entry.name, walk);
      // Children are pruned before their parent is judged, so a whole branch of folders without
      // media disappears.
      if (!child["items"].empty() || !child["children"].empty()) node["children"].push_back(std::move(child));
      continue;
    }
    std::error_code file_ec;
    if (!fs::is_regular_file(abs, file_ec)) continue;
    if (!tables::contains(tables::SHARED_MEDIA_EXTS, helpers::file_extension(entry.name))) continue;
    ++walk.count;
    // Both stay 0 when the file vanishes before the stat; the item is listed all the same.
    std::int64_t size = 0, modified = 0;
    struct stat st{};
    if (::stat(abs.c_str(), &st) == 0) {
      size = st.st_size;
      // Whole milliseconds: 1700000000 s and 250000000 ns give 1700000000250.
      modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    }
    Json item = Json::object();
    item["id"] = std::string(folder_id) + ":" + rel;
    item["name"] = entry.name;
    item["url"] = "/api/shared-folders/" + std::string(folder_id) + "/file?path=" + text::percent_encode(rel, "/");
    item["kind"] = helpers::asset_library_media_kind(entry.name);
    item["size"] = size;
    item["lastModified"] = modified;
    item["relativePath"] = rel;
    item["folderId"] = std::string(folder_id);
    node["items"].push_back(std::move(item));
  }
  walk.open_folders.erase(key);
  return node;
}

}  // namespace

Json scan_shared_tree(std::string_view folder_id, const fs::path& folder_abs, std::string_view rel_prefix,
                      std::string_view display) {
  Walk walk;
  walk.root = folder_abs;
  return scan(folder_id, folder_abs, rel_prefix, display, walk);
}

std::string image_path_to_data_url(const fs::path& path, int max_size, const diagnostics::LineSink& console) {
  if (max_size > 0) {
    try {
      return media::shrunk_image_data_url(path, max_size);
    } catch (const media::ImageShortage&) {
      throw;  // no thread, descriptor or memory for it: refused, never sent unshrunk
    } catch (const std::exception& e) {
      console(std::string("shared caption image resize failed: ") + e.what());
    }
  }
  // The raw fallback goes whole into one request body: a huge file fails here instead.
  constexpr std::uintmax_t kRawLimit = std::uintmax_t{20} << 20;
  // Measured before reading, so an oversized file never gets into memory. Exactly 20971520 bytes
  // still pass; base64 then makes about 28 million characters of them.
  const std::uintmax_t size = fs::file_size(path);
  if (size > kRawLimit) {
    throw std::system_error(std::make_error_code(std::errc::file_too_large),
                            "caption image over the 20 MiB limit: " + path.filename().string());
  }
  const std::string bytes = files::read_or_throw(path);
  return "data:" + helpers::content_type_for_path(path.string()) + ";base64," + base64::encode(bytes);
}

}  // namespace morvat::libraries
