#include "diagnostics/capped_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/files.hpp"

namespace morvat::diagnostics {

namespace {

fs::path numbered(const fs::path& path, int index) {
  fs::path p = path;
  p += "." + std::to_string(index);
  return p;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

CappedLogFile::~CappedLogFile() { close_locked(); }

void CappedLogFile::close_locked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  open_path_.clear();
}

bool CappedLogFile::rotate_locked(const fs::path& path) {
  close_locked();
  std::error_code ec;
  for (int index = policy_.files - 1; index >= 1; --index) {
    const fs::path source = numbered(path, index);
    if (!fs::exists(source, ec)) {
      if (ec) return false;
      continue;
    }
    if (index + 1 >= policy_.files) {
      fs::remove(source, ec);
    } else {
      fs::rename(source, numbered(path, index + 1), ec);
    }
    if (ec) return false;
  }
  fs::rename(path, numbered(path, 1), ec);
  return !ec;
}

bool CappedLogFile::append(const fs::path& path, std::string_view record) {
  std::lock_guard lock(mutex_);
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) >= policy_.max_bytes) {
    if (!rotate_locked(path)) return false;
  }
  const bool same = fd_ >= 0 && exists && path == open_path_ &&
                    static_cast<std::uint64_t>(st.st_dev) == open_dev_ &&
                    static_cast<std::uint64_t>(st.st_ino) == open_ino_;
  if (!same) {
    close_locked();
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
      ::close(fd);
      return false;
    }
    fd_ = fd;
    open_path_ = path;
    open_dev_ = static_cast<std::uint64_t>(opened.st_dev);
    open_ino_ = static_cast<std::uint64_t>(opened.st_ino);
  }
  if (write_all(fd_, record)) return true;
  close_locked();
  return false;
}

bool CappedLogFile::clear(const fs::path& path) {
  std::lock_guard lock(mutex_);
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  return ::close(fd) == 0;
}

std::optional<std::string> CappedLogFile::read(const fs::path& path) {
  std::lock_guard lock(mutex_);
  return files::try_read(path);
}

}  // namespace morvat::diagnostics
