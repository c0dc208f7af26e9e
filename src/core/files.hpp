#pragma once
// Whole-file reads and writes, and paths that must stay inside a root folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace morvat::files {

namespace fs = std::filesystem;

// Reads a whole file; nullopt only when there is none (no such name, or a part of the path that
// is no folder). Any other failure (no descriptor or memory left, an I/O error, no permission, a
// folder in the file's place) throws std::system_error: a file that could not be read is never
// taken for a missing one.
std::optional<std::string> read(const fs::path& path);
// The same, but nullopt also when the file cannot be read: only for files that may be missed
// without harm (a cache, a hint, a log line shown) and never decide what is written.
std::optional<std::string> try_read(const fs::path& path);
// Reads a whole file or throws std::system_error (ENOENT when there is none).
std::string read_or_throw(const fs::path& path);

// A store's file as a load finds it: nothing there, something that is no regular file (a folder)
// in its place, or the whole file's bytes. A failure of the storage itself throws
// std::system_error; the store then fails its request and leaves the file as it is. Only bytes
// read whole that are no valid document, or a non-file in the place, may be kept aside
// (keep_backup) and replaced.
struct StoreFile {
  enum class Found { Nothing, NotAFile, Bytes };
  Found found = Found::Nothing;
  std::string bytes;  // the whole file when found is Bytes
};
StoreFile read_store_file(const fs::path& path);

// The one reading of a store's text, on every path of every store (list, change, save): UTF-8
// JSON, a leading byte-order mark (as Windows tools write one) read as no part of it, and the
// next save writes none. So a file one path reads is never called unreadable by another, and
// only a text that truly is no JSON is kept aside. Throws json::ParseError.
Json parse_store_text(std::string_view bytes, json::ParseOptions options = {});
// The same for a text read by this file's readers, which leave the parser's padding after it: parsed
// where it lies.
Json parse_store_text(const std::string& bytes, json::ParseOptions options = {});
// The same text read through a view of its top (json::read_view) for a reader that builds only
// what it shows: the same rule and the same errors.
void read_store_text(std::string_view bytes, const std::function<void(const json::View&)>& read);
// The options every store's parse takes (for a parse of its own kind: padded, a view).
json::ParseOptions store_parse_options(json::ParseOptions options = {});

// Writes atomically: a temporary file in the same folder, flush, fsync, rename over the target,
// then fsync of the folder. A crash never leaves half a document. The new file takes `mode` when
// given, else the old file's mode, else 0644. Throws std::system_error; on failure the old file
// is untouched and no temporary file is left behind.
void write_atomic(const fs::path& path, std::string_view data,
                  std::optional<fs::perms> mode = std::nullopt);
// write_atomic in two steps: the constructor writes and syncs the temporary file (throws as
// write_atomic does, leaving nothing), commit() renames it over the target and syncs the folder.
// Not committed, the temporary file goes with the object. So a large save can write its file while
// it prepares the rest, and still replace nothing until all of it is ready.
class AtomicWrite {
 public:
  AtomicWrite(const fs::path& path, std::string_view data, std::optional<fs::perms> mode = std::nullopt);
  // The same, its data given in pieces: append() each in order, then finish() writes and syncs
  // what is left; commit() follows. A failure throws as the whole form does and leaves nothing.
  struct InPieces {};
  AtomicWrite(const fs::path& path, InPieces, std::optional<fs::perms> mode = std::nullopt);
  ~AtomicWrite();
  AtomicWrite(const AtomicWrite&) = delete;
  AtomicWrite& operator=(const AtomicWrite&) = delete;
  void append(std::string_view piece);
  void finish();
  void commit();

 private:
  void fail(int err, const char* what);
  fs::path path_;
  fs::path tmp_;
  int fd_ = -1;
  unsigned final_mode_ = 0644;
  std::uint64_t written_ = 0;  // bytes appended
  std::uint64_t synced_ = 0;   // bytes whose write-out was started
  bool done_ = false;
};
void write_json_atomic(const fs::path& path, const Json& doc, const json::DumpOptions& options);
// The name of a new temporary file for a whole-file write of `target_name` (write_atomic's, and
// any writer that fills a file before linking it into place): "." and the target's name (its first
// 200 bytes, so the name fits the file system's limit) and "." and 12 random lower-case hex digits
// and ".tmp". is_atomic_write_temporary knows it (never for a target "." or "..").
std::string atomic_write_temporary_name(std::string_view target_name);
bool is_atomic_write_temporary(std::string_view filename);
// True for the name of NewFile's temporary file: "." and 16 lower-case hex digits and ".part".
bool is_new_file_temporary(std::string_view filename);
// The name of a new archive temporary (a canvas archive being built or fetched): ".canvas-" and
// 16 random lower-case hex digits and `suffix` (".zip" or ".part"). is_archive_temporary knows it,
// and also the zip library's own temporary beside it: zip_close writes the whole archive to the
// archive's name and "." and 6 random characters of 0-9 and a-z, then renames that over it.
std::string archive_temporary_name(std::string_view suffix);
bool is_archive_temporary(std::string_view filename);
// Any of these: a file the program writes under a temporary name and renames or removes when it
// is done, so one that is still there after the process ended is a leftover.
bool is_program_temporary(std::string_view filename);

// Deletes the regular files in `dir` whose names is_program_temporary matches: what an interrupted
// process left behind. `depth` is how many levels of sub-folders are searched as well (0: `dir`
// alone). Names come from the listing (a file's status is read only where the file system does
// not give its type); links are never followed below `dir` and never removed, so the walk stays
// in the folder. Call only when no other writer can be at work there. Returns how many went; a
// missing folder, or a folder or file that cannot be read or removed, is no error.
std::size_t remove_stale_temporaries(const fs::path& dir, int depth = 0);

// Removes every entry of `folder`, each whole (a link as a link), and keeps the folder: for a
// folder whose entries are all the program's own leftovers. When `folder` is itself a link, where
// it leads is someone else's: nothing is removed. Returns how many entries went; a missing folder,
// or an entry that cannot be removed, is no error.
std::size_t remove_own_folder_entries(const fs::path& folder);

// Claims a new file name atomically (O_CREAT|O_EXCL). False when the name is taken.
bool create_exclusive(const fs::path& path, std::string_view data = {});
// Keeps a store file that could not be used beside itself as "<name>.bak-<local time>" (then
// "-2", "-3", ... while taken), claimed atomically, and returns the new path. A file's bytes are
// copied, read whole: the live file is never moved, and one that cannot be read is not kept
// (the failure is thrown and the caller writes nothing). A folder or other non-file in the
// file's place is renamed to that name, which frees the place for the store. Throws
// std::system_error when it cannot be kept (also when nothing is there).
fs::path keep_backup(const fs::path& file);
// The same where nothing at `file` is no error: nullopt then.
std::optional<fs::path> keep_backup_if_present(const fs::path& file);
// Takes back a backup that keep_backup made for a save that then failed: a copy goes; a folder
// (or other non-file) that was moved aside comes back to `file` when that place is free. Never
// throws; what cannot be taken back stays, as a backup does.
void take_back_backup(const fs::path& file, const fs::path& kept) noexcept;

// A new file written under a temporary name in `folder` (a piece at a time) and then given its
// name by claim(): a rename that never replaces (RENAME_NOREPLACE, or link and unlink where the
// file system lacks it), so no existing file is ever overwritten and nobody sees half a file. The
// content is not synced to disk (media files, not documents). An unclaimed NewFile is removed
// when destroyed. Throws std::system_error.
class NewFile {
 public:
  explicit NewFile(const fs::path& folder);
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  void write(std::string_view chunk);
  std::uint64_t size() const noexcept { return size_; }
  // Names the file with what `propose` returns, asking again while the name is taken (at most 100
  // times). Returns the name it got.
  std::string claim(const std::function<std::string()>& propose);

 private:
  fs::path folder_;
  fs::path temp_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool claimed_ = false;
};

// A whole new file in one call (see NewFile); returns its name.
std::string write_new(const fs::path& folder, const std::function<std::string()>& propose, std::string_view data);

// True when `candidate` (after resolving links of the part that exists) lies inside `root`
// (also resolved), compared component by component. The root itself counts as inside. A path
// through a dangling link is never inside (where it leads cannot be checked).
bool is_within(const fs::path& root, const fs::path& candidate);

// Resolves a relative path from a request below `root`. Refuses (nullopt) an absolute path, a
// drive prefix ("C:"), a ".." segment, a NUL, and anything whose resolved location leaves root.
// "/" and "\\" both separate segments. The result is absolute; it need not exist.
std::optional<fs::path> resolve_confined(const fs::path& root, std::string_view relative);

// A name of a user's folder that a listing may give out as it is: valid UTF-8 (a JSON reply
// cannot carry other bytes, they would read as another name) and without a backslash (every
// route reads a client's "\\" as a folder separator, so "a\\b.png" would act on "a/b.png").
// Listings leave other names out, so that an id they give never acts on another file.
bool listable_name(std::string_view name);

// One entry of a listed folder.
struct ListedEntry {
  std::string name;
  bool is_dir = false;   // a folder, or a link to one
  bool is_link = false;
};

// The entries of a user's folder that listings give out, in the folder's order: every one but
// "." and "..", and those whose names are not listable_name. One readdir (a status is read only
// for a link or where the file system gives no type). nullopt when the folder cannot be listed.
std::optional<std::vector<ListedEntry>> listed_entries(const fs::path& folder);

}  // namespace morvat::files
