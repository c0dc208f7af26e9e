#pragma once
// The canvas documents: one JSON file per canvas in data/canvases, named by the cleaned canvas id
// followed by ".json", trashed canvases included (their "deleted_at" is set).
//
// Every read-change-write (full save, metadata update, touch, trash, restore) runs its load, its
// checks and its write under the one canvas lock (SharedState::canvas_lock), so the stale-save
// check stays exact however many handler threads run; the purge and the trash clean-up take it
// too. Files are replaced atomically, so readers take no lock and never meet half a file.
//
// The listings keep an in-memory summary of every file (its record and trash time, or
// "unreadable"), keyed by file name and checked against the file's inode, size and modification
// time: each listing lists the folder once and stats every file, and parses only the files that
// changed since the last look, whoever changed them. There is no index file on disk.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/file_stamp.hpp"
#include "core/json.hpp"

namespace morvat::documents {

namespace fs = std::filesystem;

// How long a trashed canvas is kept before the clean-up removes it (30 days).
inline constexpr std::int64_t CANVAS_TRASH_RETENTION_MS = 2592000000;
inline constexpr int kCanvasTrashRetentionDays = 30;
// A cleaned id longer than this is refused like an empty one.
inline constexpr std::size_t kCanvasIdMaxLength = 200;

inline constexpr const char* kCanvasNotFound = "画布不存在";
inline constexpr const char* kCanvasInTrash = "画布已在回收站";
inline constexpr const char* kCanvasBadId = "无效的画布 ID";

// The id with every character outside A-Z a-z 0-9 "_" "-" dropped; 400 "无效的画布 ID" when
// nothing (or more than 200 characters) is left. A value that is not set counts as "".
std::string clean_canvas_id(const Json& canvas_id);

// A member of the ten canvas colours ("" and pink, amber, blue, violet, green, slate, orange,
// teal, red): the value as text, trimmed and lower-cased, or "" when it is none of them.
std::string normalize_canvas_color(const Json& value);

// The summary of a stored document: id, title, icon, kind, owner, color, pinned, created_at,
// updated_at, deleted_at, node_count (defaults only where a key is missing).
Json canvas_record(const Json& doc);

// What a record reads of a stored document: its members id ... deleted_at (built; a key given
// twice holds its later value, as in the document) and the number of its nodes. Read through a
// view of the file's text, nothing else of it is built.
struct CanvasHead {
  Json members = Json::object();
  std::size_t node_count = 0;
};
CanvasHead canvas_head(const json::View& doc);
// The record of canvas_record(doc) from the head of `doc`.
Json canvas_record(const CanvasHead& head);

// A stored time taken as an integer (a fraction cut off); 0 when it is not set. nullopt when it
// is set but no number.
std::optional<std::int64_t> canvas_time(const Json* value);

// The bytes of a canvas file (with room for the parser's padding after them, so the text is
// parsed where it lies), opened without following a link: nullopt when there is no such
// file, or a link or anything but a regular file stands in its place (a link never leads a read
// out of the folder). Throws std::system_error when the file cannot be read.
// `stamp`, when given, receives the stamp of the file read.
std::optional<std::string> read_canvas_file(const fs::path& path, files::Stamp* stamp = nullptr);

class CanvasStore {
 public:
  using Clock = std::function<std::int64_t()>;

  // `dir` must exist (start-up creates it). `clock` (milliseconds) defaults to the wall clock.
  CanvasStore(fs::path dir, std::mutex& lock, Clock clock = {});
  CanvasStore(const CanvasStore&) = delete;
  CanvasStore& operator=(const CanvasStore&) = delete;

  const fs::path& dir() const { return dir_; }
  std::int64_t now_ms() const { return clock_(); }

  // The file of a canvas id (400 for an id that cleans to nothing).
  fs::path canvas_path(const Json& canvas_id) const;

  // Creates and writes a new document; returns it as written.
  Json new_canvas(const std::string& title, const std::string& icon, const std::string& kind);

  // The stored document exactly as parsed. 404 "画布不存在" without a file; `load_canvas` also
  // 404 "画布已在回收站" for a trashed one. A file that cannot be read or parsed, or holds no
  // object, throws a plain error (the generic 500).
  Json load_canvas(const Json& canvas_id) const;
  Json load_canvas_any(const Json& canvas_id) const;

  // A text made from a live canvas by `make` (the read route's reply), remembered for the last
  // four canvases (32 MiB of text at most) while each file stays as it was read: a canvas read
  // again unchanged is answered without parsing it. Errors as load_canvas.
  using TextOf = std::function<std::string(Json doc)>;
  std::shared_ptr<const std::string> live_canvas_text(const Json& canvas_id, const TextOf& make);

  // What a change asks of the write that follows it.
  enum class Write {
    None,   // nothing is written
    Keep,   // written with its update time as it is (the metadata update)
    Stamp,  // written with a fresh update time (save_canvas)
  };
  using Change = std::function<Write(Json& doc)>;

  // Under the lock: loads the document (live ones only unless `include_trashed`), lets `change`
  // edit it (it may throw to refuse, nothing is then written) and writes it to the file of its
  // own "id". A fresh update time is always later than the stored one, so a save based on the
  // version it replaced is always seen as stale. Returns the document as written (or as loaded).
  // The stored values of `replaced` members are not read (the change sees null there): for a
  // change that sets them whatever they held.
  Json update(const Json& canvas_id, bool include_trashed, const Change& change,
              std::span<const std::string_view> replaced = {});

  // Removes the canvas file, live or trashed; a missing file is no error.
  void purge(const Json& canvas_id);

  // Removes the files whose trash time lies more than 30 days back (a time exactly at the
  // cutoff survives). Files whose text is no canvas are left alone; a read the storage fails
  // throws std::system_error (as do the listings below).
  void cleanup_expired_canvas_trash();

  // After the clean-up: the records of the live canvases, pinned first, then the latest update
  // first; and those of the trashed canvases, the latest trashed first. Equal keys keep the
  // folder's order.
  Json list_canvases();
  Json list_deleted_canvases();

  // After the clean-up: the canvas files (regular files named "*.json", readable or not) in the
  // folder's order, each with the stamp the listing saw.
  struct ListedFile {
    std::string name;
    files::Stamp stamp;
  };
  std::vector<ListedFile> files_after_cleanup();

 private:
  using Signature = files::Stamp;
  struct Summary {
    Signature signature;
    bool settled = false;  // the signature was settled when the file was read (files::settled)
    bool readable = false;
    Json record;                              // readable only
    bool trashed = false;                     // "deleted_at" is set
    std::optional<std::int64_t> deleted_at;   // as an integer; nullopt: not a number
    std::int64_t sort_time = 0;               // updated_at, else created_at
  };

  Json load(const Json& canvas_id, bool include_trashed, std::span<const std::string_view> unread = {},
            files::Stamp* stamp = nullptr) const;
  // Both under the lock.
  void write_locked(Json& doc, bool stamp);
  void refresh_locked();
  void cleanup_locked();
  Json records(bool trashed);
  // From the document, or its head (canvas_head): only the head's members are read.
  static Summary summarize(const Json& doc, std::size_t node_count, const Signature& signature);
  // A regular file's signature; nullopt for anything else or a file that is gone.
  static std::optional<Signature> signature_of(const fs::path& path);

  fs::path dir_;
  std::mutex& lock_;
  Clock clock_;
  // Guarded by lock_: the summaries by file name, and the names in the folder's order.
  std::unordered_map<std::string, Summary> summaries_;
  std::vector<std::string> order_;
  // The remembered texts of live_canvas_text, oldest first, under their own lock.
  struct RememberedText {
    std::string name;
    Signature signature;
    bool settled = false;
    std::shared_ptr<const std::string> text;
  };
  static constexpr std::size_t kRememberedTexts = 4;
  static constexpr std::size_t kRememberedBytes = std::size_t{32} << 20;  // all of them together
  std::mutex texts_lock_;
  std::vector<RememberedText> texts_;
};

}  // namespace morvat::documents
