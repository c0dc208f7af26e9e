#include "core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "core/ids.hpp"
#include "core/json_paths.hpp"
#include "core/rename.hpp"
#include "core/storage_errors.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace morvat::files {

namespace {

[[noreturn]] void throw_errno(int err, const std::string& what, const fs::path& path) {
  throw std::system_error(err, std::generic_category(), what + " " + path.string());
}

// Closes on scope exit unless released.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

int write_all(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

std::optional<std::string> read_fd(int fd, int& err) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // With the parser's padding after it, so that a document is parsed where it lies (a large
    // store's text is not copied once more for its parse).
    out.reserve(static_cast<std::size_t>(st.st_size) + json::kParsePadding);
  }
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

// Components without empty pieces (a trailing "/" yields an empty file name).
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const fs::path& part : p) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

bool is_prefix(const fs::path& root, const fs::path& candidate) {
  std::vector<fs::path> r = components(root), c = components(candidate);
  if (r.size() > c.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (r[i] != c[i]) return false;
  }
  return true;
}

// weakly_canonical stops resolving at the first part that does not exist, and a dangling link
// does not exist: a write through it would still land wherever it points. Such a path is
// treated as unresolvable.
bool has_dangling_link(const fs::path& p) {
  fs::path cur;
  for (const fs::path& part : p) {
    cur /= part;
    std::error_code ec;
    fs::file_status st = fs::symlink_status(cur, ec);
    if (ec || !fs::exists(st)) return false;  // nothing below a missing part exists
    if (fs::is_symlink(st) && !fs::exists(fs::status(cur, ec))) return true;
  }
  return false;
}

// An open that found no file: the name is not there, or a part of the path is no folder.
bool is_absent(int err) { return err == ENOENT || err == ENOTDIR; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

namespace {

// The whole file; nullopt when there is none and `absent_is_nothing`, else every failure throws.
std::optional<std::string> read_whole(const fs::path& path, bool absent_is_nothing) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (absent_is_nothing && is_absent(errno)) return std::nullopt;
    throw_errno(errno, "cannot open", path);
  }
  Fd guard(fd);
  int err = 0;
  std::optional<std::string> data = read_fd(fd, err);
  if (!data) throw_errno(err, "cannot read", path);
  return data;
}

}  // namespace

std::optional<std::string> read(const fs::path& path) { return read_whole(path, true); }

std::optional<std::string> try_read(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Fd guard(fd);
  int err = 0;
  return read_fd(fd, err);
}

StoreFile read_store_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (is_absent(errno)) return {};
    throw_errno(errno, "cannot open", path);
  }
  Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno(errno, "cannot read", path);
  if (!S_ISREG(st.st_mode)) return {StoreFile::Found::NotAFile, {}};
  int err = 0;
  std::optional<std::string> data = read_fd(fd, err);
  if (!data) throw_errno(err, "cannot read", path);
  return {StoreFile::Found::Bytes, std::move(*data)};
}

json::ParseOptions store_parse_options(json::ParseOptions options) {
  options.reject_bom = false;  // one leading mark is skipped (a second one is no JSON)
  return options;
}

namespace {

void check_store_text(std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) throw json::ParseError(0, "the file is not valid UTF-8 text");
}

}  // namespace

Json parse_store_text(std::string_view bytes, json::ParseOptions options) {
  check_store_text(bytes);
  return json::parse(bytes, store_parse_options(options));
}

Json parse_store_text(const std::string& bytes, json::ParseOptions options) {
  check_store_text(bytes);
  return json::parse_in_place(bytes, store_parse_options(options));
}

void read_store_text(std::string_view bytes, const std::function<void(const json::View&)>& read) {
  check_store_text(bytes);
  json::read_view(bytes, store_parse_options(), read);
}

std::string read_or_throw(const fs::path& path) { return std::move(*read_whole(path, false)); }

void write_atomic(const fs::path& path, std::string_view data, std::optional<fs::perms> mode) {
  AtomicWrite(path, data, mode).commit();
}

AtomicWrite::AtomicWrite(const fs::path& path, std::string_view data, std::optional<fs::perms> mode)
    : AtomicWrite(path, InPieces{}, mode) {
  constexpr std::size_t kPiece = 8u << 20;
  for (std::size_t at = 0; at < data.size(); at += kPiece) append(data.substr(at, kPiece));
  finish();
}

AtomicWrite::AtomicWrite(const fs::path& path, InPieces, std::optional<fs::perms> mode) : path_(path) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") throw_errno(EISDIR, "cannot write", path);

  struct stat old {};
  if (mode) {
    final_mode_ = static_cast<mode_t>(*mode) & 07777;
  } else if (::stat(path.c_str(), &old) == 0) {
    final_mode_ = old.st_mode & 07777;
  }

  // A random name claimed with O_EXCL, so parallel writers of the same target never share it
  // (is_atomic_write_temporary recognises the form).
  for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
    tmp_ = dir / atomic_write_temporary_name(name);
    fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0 && errno != EEXIST) throw_errno(errno, "cannot create temporary file for", path);
  }
  if (fd_ < 0) throw_errno(EEXIST, "cannot create temporary file for", path);
}

void AtomicWrite::fail(int err, const char* what) {
  ::close(fd_);
  fd_ = -1;
  ::unlink(tmp_.c_str());
  done_ = true;
  throw_errno(err, what, path_);
}

void AtomicWrite::append(std::string_view piece) {
  if (fd_ < 0) throw_errno(EBADF, "cannot write", path_);
  if (int err = write_all(fd_, piece)) fail(err, "cannot write");
  written_ += piece.size();
  // A large file goes out in pieces whose write-out starts at once, so the disk works while the
  // rest is written (or made) and the fsync below waits for less.
  constexpr std::uint64_t kPiece = 8u << 20;
  if (written_ - synced_ >= kPiece) {
    (void)::sync_file_range(fd_, static_cast<off_t>(synced_), static_cast<off_t>(written_ - synced_),
                            SYNC_FILE_RANGE_WRITE);
    synced_ = written_;
  }
}

void AtomicWrite::finish() {
  if (fd_ < 0) throw_errno(EBADF, "cannot write", path_);
  if (::fchmod(fd_, final_mode_) != 0) fail(errno, "cannot set mode of");
  if (::fsync(fd_) != 0) fail(errno, "cannot flush");
  const int closing = fd_;
  fd_ = -1;
  if (::close(closing) != 0) fail(errno, "cannot close");
}

AtomicWrite::~AtomicWrite() {
  if (fd_ >= 0) ::close(fd_);
  if (!done_) ::unlink(tmp_.c_str());
}

void AtomicWrite::commit() {
  if (done_) return;
  if (fd_ >= 0) finish();
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp_.c_str());
    done_ = true;
    throw_errno(err, "cannot replace", path_);
  }
  done_ = true;
  // Make the rename itself durable. The new content is already in place at this point, so a
  // folder that cannot be synced (some file systems refuse) is not reported as a failed write.
  fs::path dir = path_.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
}

NewFile::NewFile(const fs::path& folder) : folder_(folder) {
  for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
    temp_ = folder_ / ("." + ids::random_hex(8) + ".part");
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0 && errno != EEXIST) throw_errno(errno, "cannot create a new file in", folder_);
  }
  if (fd_ < 0) throw_errno(EEXIST, "cannot create a new file in", folder_);
}

NewFile::~NewFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!claimed_) ::unlink(temp_.c_str());
}

void NewFile::write(std::string_view chunk) {
  if (fd_ < 0) throw_errno(EBADF, "cannot write", temp_);
  if (int err = write_all(fd_, chunk)) throw_errno(err, "cannot write", temp_);
  size_ += chunk.size();
}

namespace {

// 0, or the errno of a rename that never replaces its target.
int rename_noreplace_errno(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without RENAME_NOREPLACE: a hard link fails the same way on a taken name.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return 0;
    }
    err = errno;
  }
  return err;
}

}  // namespace

void rename_noreplace(const fs::path& from, const fs::path& to) {
  if (int err = rename_noreplace_errno(from, to)) throw_errno(err, "cannot rename to", to);
}

std::string NewFile::claim(const std::function<std::string()>& propose) {
  if (fd_ < 0) throw_errno(EBADF, "cannot name", temp_);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw_errno(errno, "cannot write", temp_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = propose();
    const fs::path target = folder_ / name;
    const int err = rename_noreplace_errno(temp_, target);
    if (err == 0) {
      claimed_ = true;
      return name;
    }
    if (err != EEXIST) throw_errno(err, "cannot name a new file", target);
  }
  throw_errno(EEXIST, "no free name for a new file in", folder_);
}

std::string write_new(const fs::path& folder, const std::function<std::string()>& propose, std::string_view data) {
  NewFile file(folder);
  file.write(data);
  return file.claim(propose);
}

void write_json_atomic(const fs::path& path, const Json& doc, const json::DumpOptions& options) {
  write_atomic(path, json::dump(doc, options));
}

namespace {

bool is_lower_hex(std::string_view digits) {
  return std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_digits_or_lower(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

// "<head><digits lower-case hex digits><tail>".
bool is_hex_form(std::string_view name, std::string_view head, std::size_t digits, std::string_view tail) {
  return name.size() == head.size() + digits + tail.size() && name.starts_with(head) && name.ends_with(tail) &&
         is_lower_hex(name.substr(head.size(), digits));
}

bool is_archive_name(std::string_view filename) {
  return is_hex_form(filename, ".canvas-", 16, ".zip") || is_hex_form(filename, ".canvas-", 16, ".part");
}

// libzip (1.7) closes an archive by writing it whole to "<archive>.XXXXXX", each X one of 0-9 and
// a-z, and renaming that over the archive; a kill during the close leaves it.
bool is_zip_close_temporary_of_archive(std::string_view filename) {
  constexpr std::size_t kRandom = 6;
  if (filename.size() <= kRandom + 1) return false;
  const std::string_view archive = filename.substr(0, filename.size() - kRandom - 1);
  const std::string_view random = filename.substr(filename.size() - kRandom);
  return filename[archive.size()] == '.' && is_digits_or_lower(random) && is_archive_name(archive);
}

}  // namespace

std::string atomic_write_temporary_name(std::string_view target_name) {
  return "." + std::string(target_name.substr(0, 200)) + "." + ids::random_hex(6) + ".tmp";
}

bool is_atomic_write_temporary(std::string_view filename) {
  constexpr std::size_t kHex = 12;
  constexpr std::string_view kEnd = ".tmp";
  if (filename.size() < 1 + 1 + 1 + kHex + kEnd.size() || filename.front() != '.' || !filename.ends_with(kEnd))
    return false;
  const std::string_view middle = filename.substr(1, filename.size() - 1 - kEnd.size());  // name "." hex
  const std::string_view name = middle.substr(0, middle.size() - kHex - 1);
  if (middle[name.size()] != '.' || !is_lower_hex(middle.substr(name.size() + 1))) return false;
  return !name.empty() && name.size() <= 200 && name != "." && name != "..";
}

bool is_new_file_temporary(std::string_view filename) { return is_hex_form(filename, ".", 16, ".part"); }

std::string archive_temporary_name(std::string_view suffix) {
  return ".canvas-" + ids::random_hex(8) + std::string(suffix);
}

bool is_archive_temporary(std::string_view filename) {
  return is_archive_name(filename) || is_zip_close_temporary_of_archive(filename);
}

bool is_program_temporary(std::string_view filename) {
  return is_atomic_write_temporary(filename) || is_new_file_temporary(filename) || is_archive_temporary(filename);
}

namespace {

// The sweep of one open folder (`fd` is taken over and closed); sub-folders while `depth` > 0.
std::size_t sweep_folder(int fd, int depth) {
  const int list_fd = ::dup(fd);
  DIR* listing = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
  if (listing == nullptr) {
    if (list_fd >= 0) ::close(list_fd);
    ::close(fd);
    return 0;
  }
  std::size_t removed = 0;
  std::vector<std::string> folders;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const bool ours = is_program_temporary(name);
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN && (ours || depth > 0)) {
      struct stat st {};
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
    }
    if (type == DT_REG && ours) {
      if (::unlinkat(fd, entry->d_name, 0) == 0) ++removed;
    } else if (type == DT_DIR && depth > 0) {
      folders.emplace_back(name);
    }
  }
  ::closedir(listing);
  for (const std::string& name : folders) {
    // O_NOFOLLOW: a folder swapped for a link since the listing is not entered.
    const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) removed += sweep_folder(sub, depth - 1);
  }
  ::close(fd);
  return removed;
}

}  // namespace

std::size_t remove_stale_temporaries(const fs::path& dir, int depth) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? 0 : sweep_folder(fd, depth);
}

std::size_t remove_own_folder_entries(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return 0;  // missing, or a link
  std::size_t removed = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code gone;
    fs::remove_all(it->path(), gone);
    if (!gone) ++removed;
  }
  return removed;
}

bool create_exclusive(const fs::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw_errno(errno, "cannot create", path);
  }
  int err = write_all(fd, data);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    // The name was ours; do not leave a half-written file claiming it.
    ::unlink(path.c_str());
    throw_errno(err, "cannot write", path);
  }
  return true;
}

fs::path keep_backup(const fs::path& file) {
  std::optional<fs::path> kept = keep_backup_if_present(file);
  if (!kept) throw_errno(ENOENT, "nothing to keep at", file);
  return std::move(*kept);
}

std::optional<fs::path> keep_backup_if_present(const fs::path& file) {
  // Read before any name is claimed: a failure of the storage leaves nothing behind.
  const StoreFile found = read_store_file(file);
  if (found.found == StoreFile::Found::Nothing) return std::nullopt;
  const std::string stem = file.filename().string() + ".bak-" + timeutil::local_stamp("%Y%m%d-%H%M%S");
  for (int attempt = 1; attempt < 1000; ++attempt) {
    const fs::path target = file.parent_path() / (attempt == 1 ? stem : stem + "-" + std::to_string(attempt));
    if (found.found == StoreFile::Found::Bytes) {
      if (create_exclusive(target, found.bytes)) return target;
    } else if (const int err = rename_noreplace_errno(file, target); err == 0) {
      return target;
    } else if (err != EEXIST) {
      throw_errno(err, "cannot keep", file);
    }
  }
  throw_errno(EEXIST, "no free backup name for", file);
}

void take_back_backup(const fs::path& file, const fs::path& kept) noexcept {
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(kept, ec))) {
    fs::remove(kept, ec);
    return;
  }
  if (!ec) rename_noreplace_errno(kept, file);  // the place is taken again: the backup stays
}

bool listable_name(std::string_view name) {
  return name.find('\\') == std::string_view::npos && text::is_valid_utf8(name);
}

std::optional<std::vector<ListedEntry>> listed_entries(const fs::path& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return std::nullopt;
  std::vector<ListedEntry> out;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || !listable_name(name)) continue;
    ListedEntry entry{std::string(name), e->d_type == DT_DIR, e->d_type == DT_LNK};
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (e->d_type == DT_UNKNOWN && ::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.is_link = S_ISLNK(st.st_mode);
      }
      entry.is_dir = ::fstatat(::dirfd(dir.get()), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

bool is_within(const fs::path& root, const fs::path& candidate) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) return false;
  fs::path abs = fs::absolute(candidate, ec);
  if (ec || has_dangling_link(abs)) return false;
  fs::path c = fs::weakly_canonical(abs, ec);
  if (ec) return false;
  return is_prefix(r, c);
}

std::optional<fs::path> resolve_confined(const fs::path& root, std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return std::nullopt;
  // "/x", "\x" and "\\server\share" are absolute; "C:" (with or without a separator) names a drive.
  if (!relative.empty() && (relative[0] == '/' || relative[0] == '\\')) return std::nullopt;
  if (relative.size() >= 2 && is_ascii_letter(relative[0]) && relative[1] == ':') return std::nullopt;

  std::error_code ec;
  fs::path base = fs::absolute(root, ec).lexically_normal();
  if (ec) return std::nullopt;
  fs::path joined = base;
  std::size_t i = 0;
  while (i <= relative.size()) {
    std::size_t j = relative.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = relative.size();
    std::string_view seg = relative.substr(i, j - i);
    if (seg == "..") return std::nullopt;
    if (!seg.empty() && seg != ".") joined /= std::string(seg);
    i = j + 1;
  }

  // Links in the existing part are followed: a link inside root that points outside is refused.
  if (!is_within(base, joined)) return std::nullopt;
  return joined;
}

}  // namespace morvat::files
