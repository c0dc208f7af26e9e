#pragma once
// The local asset folders: a plain folder tree of the user's images, videos and audio files
// below assets/uploads, each file with an optional caption ("<stem>.txt") and classification
// ("<stem>.classification.json") beside it. Nothing is indexed: every listing lists every folder
// and stamps every file (see LocalUploadMemo), so changes made outside the program are seen.
// Client paths are normalised lexically and then confined to the root on link-resolved paths, so
// a link leading out of the tree is never listed, read, renamed, moved or deleted.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/file_stamp.hpp"
#include "core/json.hpp"
#include "media/image.hpp"

namespace morvat::libraries {

// What listings remember between calls (thread-safe): the pixel sizes read from picture headers,
// per file version (path, inode, size, modification time), and each listed file's whole record,
// reused while the file and both its sidecars keep their stamps. A warm listing thus reads folder
// entries and stamps only; a file changed, replaced or given a sidecar by anyone is read again.
class LocalUploadMemo {
 public:
  struct Version {
    ino_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const Version&) const = default;
  };
  // nullopt when the file is no picture the facility reads.
  std::optional<media::ImageSize> size_of(const std::filesystem::path& path, const Version& version);

  // The stamps of a media file and its caption and classification sidecars (nullopt: absent).
  struct ItemStamps {
    std::optional<files::Stamp> file, caption, classification;
    bool operator==(const ItemStamps&) const = default;
  };
  // The record remembered for the file at `path` while its stamps are `stamps`.
  std::optional<Json> item(const std::string& path, const ItemStamps& stamps);
  void remember_item(const std::string& path, const ItemStamps& stamps, const Json& item);

  // Forgets every file a full listing did not meet.
  void retain(const std::unordered_set<std::string>& seen);

 private:
  struct SizeEntry {
    Version version;
    std::optional<media::ImageSize> size;
  };
  struct ItemEntry {
    ItemStamps stamps;
    Json item;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, SizeEntry> sizes_;
  std::unordered_map<std::string, ItemEntry> items_;
};

// The tree's root and the listings' memo (may be null: read everything every time).
struct LocalUploads {
  std::filesystem::path root;
  LocalUploadMemo* memo = nullptr;
};

// A client path resolved below the root: its normal relative form ("" for the root) and the
// absolute path (root joined with it, links not resolved).
struct LocalPath {
  std::string rel;
  std::filesystem::path abs;
};

// _local_upload_abs / _local_upload_safe_folder: throws http::Error 400 "非法路径" for a path that
// is absolute, names a drive, climbs above the root or leads out of it through a link.
LocalPath local_upload_abs(const LocalUploads& tree, std::string_view client_path);
// The same, refusing the root with 400 "文件名不能为空".
LocalPath local_upload_safe_path(const LocalUploads& tree, std::string_view client_path);

// A folder name typed by the user: last component, asset-name rule, leading and trailing blanks,
// dots and underscores removed, first 60 characters. Throws 400 "文件夹名称不能为空".
std::string local_upload_safe_folder_name(std::string_view name);
// A file name typed by the user, without its extension, cleaned the same way, at most 120
// characters. Throws 400 "文件名称不能为空".
std::string local_upload_safe_file_stem(std::string_view name);

// The caption sidecar of an already resolved relative path: its stem plus ".txt".
std::filesystem::path local_upload_caption_path(const LocalUploads& tree, std::string_view rel);
// (caption text, sidecar file name), or two empty texts when there is no readable sidecar. UTF-8
// with the byte-order mark dropped, else GB18030 with replacement; CR LF and CR read as LF.
std::pair<std::string, std::string> read_local_upload_caption(const LocalUploads& tree, std::string_view rel);

// The LocalUploadItem of a relative path (normalised again; 400 "非法路径" only for a bad text).
// A missing file still gives a record (size and created_at 0).
Json local_upload_item(const LocalUploads& tree, std::string_view rel);

// A folder node {id, path, name, items, children} without `count`.
Json local_upload_folder_node(std::string_view rel = {}, std::string_view root_name = "全部上传");

// The whole tree with counts, and the flat list of every item newest first (ties in walk order).
struct LocalUploadListing {
  Json tree;
  Json items;
};
LocalUploadListing local_upload_tree_and_items(const LocalUploads& tree);

// {"items": [...], "tree": {...}}: GET /api/local-assets.
Json local_upload_listing_reply(const LocalUploads& tree);

}  // namespace morvat::libraries
