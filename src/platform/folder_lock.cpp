#include "platform/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace morvat::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int error, const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// The folders from `folder` up that do not exist yet, the deepest first.
std::vector<fs::path> missing_folders(const fs::path& folder) {
  std::vector<fs::path> out;
  for (fs::path p = fs::absolute(folder).lexically_normal(); p.has_relative_path(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(p, ec))) break;
    out.push_back(p);
  }
  return out;
}

}  // namespace

std::optional<FolderLock> FolderLock::take(const fs::path& folder, std::string_view name) {
  FolderLock lock;
  lock.made_folders_ = missing_folders(folder);
  fs::create_directories(folder);
  lock.file_ = folder / std::string(name);
  // Made here, or there already; never a link (a lock elsewhere would hold nothing here).
  for (int tries = 0; lock.fd_ < 0; ++tries) {
    lock.fd_ = ::open(lock.file_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock.fd_ >= 0) {
      lock.made_file_ = true;
      break;
    }
    // A folder this user cannot write to is held by nobody: no process of it writes there.
    if (errno == EACCES || errno == EROFS) return lock;
    if (errno != EEXIST) fail(errno, "cannot make the lock file", lock.file_);
    lock.fd_ = ::open(lock.file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // Removed between the two opens (a refused start took its file back): once more.
    if (lock.fd_ < 0 && (errno != ENOENT || tries >= 8)) fail(errno, "cannot open the lock file", lock.file_);
  }
  if (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    // Not ours to take back: the holder uses the file and its folders.
    lock.made_file_ = false;
    lock.made_folders_.clear();
    return std::nullopt;
  }
  return lock;
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      file_(std::move(other.file_)),
      made_file_(std::exchange(other.made_file_, false)),
      made_folders_(std::move(other.made_folders_)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    file_ = std::move(other.file_);
    made_file_ = std::exchange(other.made_file_, false);
    made_folders_ = std::move(other.made_folders_);
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

void FolderLock::abandon() noexcept {
  if (fd_ < 0) return;
  // Still held while the name goes, so no other start locks the file that is being removed.
  if (made_file_) ::unlink(file_.c_str());
  ::close(fd_);
  fd_ = -1;
  if (!made_file_) return;
  // Only empty ones go: another start may have put its own lock file in one meanwhile.
  for (const fs::path& folder : made_folders_) {
    if (::rmdir(folder.c_str()) != 0) break;
  }
}

}  // namespace morvat::platform
