#pragma once
// The local asset folders: a plain folder tree of the user's images, videos and audio files
// below assets/uploads, each file with an optional caption ("<stem>.txt") and classification
// ("<stem>.classification.json") beside it. Nothing is indexed: every listing lists every folder
// and stamps every file (see LocalUploadMemo), so changes made outside the program are seen.
// Client paths are normalised lexically and then confined to the root on link-resolved paths, so
// a link leading out of the tree is never listed, read, renamed, moved or deleted.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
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

// What a media file and its two sidecars hold, apart from the path they are listed under.
struct LocalUploadContent {
  std::string kind;                        // "image", "video" or "audio" (from the extension)
  bool exists = false;                     // the file could be stat'ed
  std::int64_t size = 0;
  double created_at = 0;                   // modification time in seconds
  std::optional<media::ImageSize> pixels;  // regular pictures the image facility reads
  std::optional<std::string> caption;      // nullopt: no readable caption sidecar
  std::optional<Json> classification;      // nullopt: no readable classification sidecar
};

// A listed file's record as replies write it (json::dump_compact) and its time, which orders the
// flat list.
struct LocalUploadRecord {
  std::string text;
  double created_at = 0;
};

// What listings remember between calls (thread-safe), per version of a file rather than per
// path: the pixel sizes read from picture headers (by the file's stamp), and what a file and its
// sidecars hold with the record last written from it (by the stamps of all three). A warm
// listing thus reads folder entries and stamps only and joins kept record texts; a file renamed
// or moved, its folder too, keeps its stamps and only gets a new record written; a file changed,
// replaced or given a sidecar by anyone is read again.
class LocalUploadMemo {
 public:
  // nullopt when the file is no picture the facility reads.
  std::optional<media::ImageSize> size_of(const std::filesystem::path& path, const files::Stamp& stamp);

  // The stamps of a media file and its caption and classification sidecars (nullopt: absent).
  struct ItemStamps {
    std::optional<files::Stamp> file, caption, classification;
    bool operator==(const ItemStamps&) const = default;
  };
  struct ItemStampsHash {
    std::size_t operator()(const ItemStamps& stamps) const;
  };
  using SeenItems = std::unordered_set<ItemStamps, ItemStampsHash>;

  // What is kept of one version of a file and its sidecars: what they hold, and the record last
  // written from that for the path `rel`.
  struct Item {
    std::shared_ptr<const LocalUploadContent> content;
    std::string rel;
    std::shared_ptr<const LocalUploadRecord> record;
  };
  std::optional<Item> item(const ItemStamps& stamps);
  void remember_item(const ItemStamps& stamps, Item item);

  // Forgets every version a full listing did not meet.
  void retain(const SeenItems& seen);

 private:
  struct StampHash {
    std::size_t operator()(const files::Stamp& stamp) const;
  };
  std::mutex mutex_;
  std::unordered_map<files::Stamp, std::optional<media::ImageSize>, StampHash> sizes_;
  std::unordered_map<ItemStamps, Item, ItemStampsHash> items_;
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
inline constexpr std::string_view kLocalUploadRootName = "全部上传";
Json local_upload_folder_node(std::string_view rel = {}, std::string_view root_name = kLocalUploadRootName);

// {"items": [...], "tree": {...}}: the whole tree with counts and the flat list of every item
// newest first (ties in walk order), every record read afresh (a memo serves pixel sizes only).
// The plain form of what the routes answer as text.
Json local_upload_listing_reply(const LocalUploads& tree);

// The text json::dump_compact writes for the object `head` followed by the members "tree" and
// "items" (in that order, or "items" first), as local_upload_listing_reply holds them: what GET
// /api/local-assets (empty head, items first) and the folder and file routes answer. Records
// come from the memo when there is one; this is the full listing that prunes it. Throws
// std::invalid_argument when `head` is no object.
std::string local_upload_reply_text(const LocalUploads& tree, const Json& head, bool items_first);

}  // namespace morvat::libraries
