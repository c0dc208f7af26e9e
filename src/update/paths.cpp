/*
 * Judges update paths by name, maps them to absolute places in the program folder, and does the
 * copying, swapping and walking on disk. A name is normalised, matched against the allowed set and
 * then tested for staying inside the folder, in that order. Swapping and recovery belong together:
 * a two-rename swap cut off halfway leaves the live name empty, and recover_static_folder fills it
 * again from the leftover. Helpers that count, walk or remove tolerate errors, while those that
 * copy or swap throw.
 */
#include "update/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <algorithm>

#include "core/files.hpp"
#include "core/text.hpp"

namespace morvat::update {

namespace {

std::vector<std::string> parts_of(std::string_view rel) { return text::split(rel, "/"); }

// Works on the text of the path: "." and ".." are folded away without asking the disk, so links
// are not resolved here.
fs::path absolute_normal(const fs::path& p) { return fs::absolute(p).lexically_normal(); }

void rename_or_throw(const fs::path& from, const fs::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    throw fs::filesystem_error("rename", from, to, std::error_code(errno, std::generic_category()));
  }
}

// The two paths trade places atomically; false when the file system cannot do that.
bool exchange(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
  // These codes mean that the kernel or file system lacks the exchange, so the caller may use
  // plain renames. Other errors, such as missing permission, are thrown, since the fallback would
  // hide their cause.
  if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) return false;
  throw fs::filesystem_error("exchange", a, b, std::error_code(errno, std::generic_category()));
}

// Files (and links) in the folder open at `fd`, which this closes, and below it. The types come
// from the listing itself, so a backup of thousands of files costs no stat per file; links are
// never followed, and folders nested absurdly deep count as empty.
std::size_t count_in(int fd, int depth) {
  // A failed openat arrives here as -1 and counts as empty, which lets callers pass its result on
  // unchecked.
  if (fd < 0) return 0;
  // On success the stream owns fd and closedir releases it; on failure fd is still ours to close.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return 0;
  }
  std::size_t n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool folder = entry->d_type == DT_DIR;
    // Some file systems do not report a type in the listing, so these entries do cost a stat. If
    // that fails, the entry counts as a file.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode);
    }
    if (!folder) {
      ++n;
    } else if (depth < 128) {
      // O_NOFOLLOW covers a folder replaced by a link after it was listed: the open fails and adds
      // 0. Each level keeps its own descriptor open during the recursion, so the depth limit also
      // bounds those.
      n += count_in(::openat(::dirfd(dir), entry->d_name,
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
                    depth + 1);
    }
  }
  ::closedir(dir);
  return n;
}

void walk(const fs::path& root, const std::string& prefix, std::vector<std::string>& out) {
  std::error_code ec;
  std::vector<std::string> folders;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (fs::is_directory(status)) {
      folders.push_back(name);
    } else {
      out.push_back(prefix + name);
    }
  }
  // Descending after the loop puts a folder's own files first and closes its listing before the
  // next one opens. Prefixes grow on the way down: "js/" and "lib" give "js/lib/".
  for (const auto& name : folders) walk(root / name, prefix + name + "/", out);
}

}  // namespace

std::string normalise_update_path(std::string_view path) {
  // Backslashes are converted first so that a leading one is stripped too: "\static\a.js" becomes
  // "/static/a.js", then "static/a.js". A path of slashes alone gives an empty string.
  std::string rel = text::replace_all(path, "\\", "/");
  const auto first = rel.find_first_not_of('/');
  return first == std::string::npos ? std::string() : rel.substr(first);
}

bool update_allowed_file(std::string_view path) {
  // C file calls stop at a NUL, so a name containing one would be judged in full but opened in
  // part.
  if (path.find('\0') != std::string_view::npos) return false;
  const std::string rel = normalise_update_path(path);
  if (rel.empty()) return false;
  // Parts are checked one by one because "static/../main" would satisfy the prefix test below.
  for (const auto& part : parts_of(rel)) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return rel == "VERSION" || rel == "main" || rel.starts_with("static/");
}

fs::path safe_update_target(const fs::path& base_dir, std::string_view path) {
  const std::string rel = normalise_update_path(path);
  if (!update_allowed_file(rel)) throw UpdatePathError("更新文件不在允许范围：" + rel);
  const fs::path base = absolute_normal(base_dir);
  fs::path target = base;
  for (const auto& part : parts_of(rel)) target /= part;
  target = target.lexically_normal();
  // The parts are already free of "..", so this test matters for links on disk, such as a folder
  // below static that points elsewhere.
  if (!files::is_within(base, target)) throw UpdatePathError("更新路径不安全：" + rel);
  return target;
}

fs::path safe_static_dir(const fs::path& base_dir, const fs::path& static_dir) {
  const fs::path target = absolute_normal(static_dir);
  const fs::path expected = absolute_normal(base_dir / "static");
  if (target != expected || !files::is_within(absolute_normal(base_dir), target)) {
    throw std::runtime_error("static 路径不安全：" + target.string());
  }
  return target;
}

void copy_file_with_time(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // Copying onto a link would write through it into the file it points to, so the link itself is
  // removed first.
  if (fs::is_symlink(fs::symlink_status(to, ec))) fs::remove(to);
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::last_write_time(to, fs::last_write_time(from));
}

void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directory(to);
  // The listing is read to its end and closed before any copying, so the recursion holds no folder
  // open.
  const std::vector<fs::directory_entry> entries{fs::directory_iterator(from), fs::directory_iterator()};
  for (const auto& entry : entries) {
    const fs::path target = to / entry.path().filename();
    const auto status = entry.symlink_status();
    if (fs::is_symlink(status)) {
      fs::copy_symlink(entry.path(), target);
    } else if (fs::is_directory(status)) {
      copy_tree(entry.path(), target);
    } else if (fs::is_regular_file(status)) {
      copy_file_with_time(entry.path(), target);
    }
  }
  // Set last, because creating entries inside the folder changes its modification time. Sockets,
  // pipes and devices were passed over by the loop.
  fs::last_write_time(to, fs::last_write_time(from));
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

void put_in_place(const fs::path& from, const fs::path& live, const fs::path& spare) {
  if (!exists_no_follow(live)) {
    rename_or_throw(from, live);
    return;
  }
  if (exchange(from, live)) return;
  // The old item must leave first, since a rename cannot replace a folder that has content.
  // Between the two renames nothing is live, and if the second fails the old item stays at spare.
  rename_or_throw(live, spare);
  rename_or_throw(from, live);
}

std::vector<std::string> walk_files(const fs::path& root) {
  std::vector<std::string> out;
  walk(root, "", out);
  return out;
}

std::size_t count_files(const fs::path& root) {
  return count_in(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), 0);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

bool recover_static_folder(const fs::path& base_dir, const fs::path& static_dir) {
  if (exists_no_follow(static_dir)) return false;
  std::vector<fs::path> leftovers;
  std::error_code ec;
  for (fs::directory_iterator it(base_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("static.update_old-") && fs::is_directory(it->symlink_status(ec))) {
      leftovers.push_back(it->path());
    }
  }
  if (leftovers.empty()) return false;
  // The leftovers share folder and prefix, so this orders them by stamp as text and the last one
  // is the greatest.
  std::sort(leftovers.begin(), leftovers.end());
  return std::rename(leftovers.back().c_str(), static_dir.c_str()) == 0;
}

}  // namespace morvat::update
