#pragma once
// Which program files an update may write, where each one goes, and the folder operations the
// update and the rollback share (tree copies that follow no link, putting a new item in place of
// a live one, top-down walks).
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace morvat::update {

namespace fs = std::filesystem;

// A refused update path (not allowed, or leading out of the program or staging folder).
class UpdatePathError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Backslashes become "/" and leading "/" go.
std::string normalise_update_path(std::string_view path);

// "VERSION", "main" or a path below "static/" (case counts), after normalising; no empty, "."
// or ".." part and no NUL anywhere.
bool update_allowed_file(std::string_view path);

// Where an update path belongs inside the program folder (absolute). UpdatePathError
// "更新文件不在允许范围：<path>" or "更新路径不安全：<path>" (the target, links resolved, leaves it).
fs::path safe_update_target(const fs::path& base_dir, std::string_view path);

// The live front-end folder, when it is exactly <program folder>/static and lies inside the
// program folder (links resolved); else std::runtime_error "static 路径不安全：<folder>".
fs::path safe_static_dir(const fs::path& base_dir, const fs::path& static_dir);

// Copies one file with its mode and modification time, replacing `to`.
void copy_file_with_time(const fs::path& from, const fs::path& to);

// Copies the folder `from` to `to` (which must not exist yet): files with their modes and
// modification times, links as links (never followed), folders with their times.
void copy_tree(const fs::path& from, const fs::path& to);

// Puts `from` (a complete folder or file) in the place of `live`, keeping what was live: where
// the system can, the two trade names in one step (what was live is then at `from`), so a request
// for a front-end file always finds one of them; elsewhere `live` is first renamed to `spare`
// (which must not exist). Without anything live, `from` is renamed in. Throws; what was live is
// never removed, so a caller that recorded its identity finds it again.
void put_in_place(const fs::path& from, const fs::path& live, const fs::path& spare);

// Whether anything (a link too) is at `p`.
bool exists_no_follow(const fs::path& p);

// Files (and links) below `root`, not following links, top-down: a folder's own files in
// listing order before those of its sub-folders. Relative paths with "/". Folders that cannot be
// read contribute nothing.
std::vector<std::string> walk_files(const fs::path& root);

// The number of files (and links) below `root`; unreadable folders count as empty.
std::size_t count_files(const fs::path& root);

// Removes a path with everything in it, ignoring errors.
void remove_quietly(const fs::path& path);

// At start: when the front-end folder is missing but a swap left "static.update_old-<stamp>"
// behind, the newest such folder becomes "static" again. True when it did.
bool recover_static_folder(const fs::path& base_dir, const fs::path& static_dir);

}  // namespace morvat::update
