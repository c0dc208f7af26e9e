#pragma once
// The image-to-image asset page: the listing of the uploads and results folders, and the
// favourites store data/img2img_assets_favorites.json. The routes that change favourites hold
// SharedState::img2img_assets_lock from load to save; these functions take no lock.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/file_stamp.hpp"
#include "core/json.hpp"
#include "core/locations.hpp"

namespace morvat::media {

class ContentHashes;  // media/content_hashes.hpp

// The stored favourite records (objects only, in stored order). A missing file, invalid JSON, a
// top level that is no object or "items" that is no list read as []. A file that cannot be read
// (a failure of the storage, no permission, a folder) or is not UTF-8 throws.
Json img2img_assets_favorites_load(const Locations& loc);

// Replaces the store with {"items": items}: two-space indent, UTF-8 kept, no final line break,
// written atomically. Throws on a write failure.
void img2img_assets_favorites_save(const Locations& loc, const Json& items);

// The media files directly in `folder` (no hidden, "mask_" or "edit_" names; image and video
// extensions only) as listed assets {name, url, kind, size, created_at, modified_at, source,
// fingerprint}, newest first (stable). [] when the folder cannot be listed. With `hashes` the
// content digests come from (and are remembered in) that memo, pruned to the folder's files.
Json img2img_assets_scan_dir(const std::filesystem::path& folder, std::string_view url_prefix, std::string_view source,
                             ContentHashes* hashes = nullptr);

// The listings of img2img_assets_scan_dir (with a memo of digests) as compact JSON, each folder's
// kept while it is unchanged: the folder's media names while the folder keeps its stamp (no
// entry added, removed or renamed), and each file's item while the file keeps its stamp (a file
// rewritten in place has another size or time, and its item is made again). Stamps within the
// tick of their reading are not trusted (files::settled); an item whose file could not be read is
// made again each time. Every listed file is looked at (one stat) on every request, and new or
// changed ones are read, on the machine's cores. Thread-safe; a read that comes while another
// builds waits for it and then only looks at the files.
class AssetFolderListings {
 public:
  // Appends the folder's listing to `out`.
  void listing(std::string& out, const std::filesystem::path& folder, std::string_view url_prefix,
               std::string_view source, ContentHashes& hashes);

  struct File {
    files::Stamp stamp;
    bool settled = false;
    std::int64_t created_at = 0;
    std::string text;  // the item, compact
  };
  struct Folder {
    files::Stamp stamp;
    bool settled = false;
    std::vector<std::string> names;  // the media names in the listing's order
    std::vector<File> files;         // what was read of each (by place in `names`)
  };
  // One listing appended to `out`, reusing and refreshing `kept` when given.
  static void scan(std::string& out, const std::filesystem::path& folder, std::string_view url_prefix,
                   std::string_view source, ContentHashes* hashes, Folder* kept);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, Folder> folders_;  // by folder path
};

// "input" and "output" (exactly): their folder and URL prefix; nullopt for anything else.
std::optional<std::pair<std::filesystem::path, std::string>> img2img_assets_dir_for_source(const Locations& loc,
                                                                                            std::string_view source);

}  // namespace morvat::media
