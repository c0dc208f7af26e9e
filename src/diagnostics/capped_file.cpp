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

// Writes all of `data`; `written` says how much went in before a failure.
bool write_all(int fd, std::string_view data, std::size_t& written) {
  written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// True when the file's last byte ends a line (or the file is empty).
bool ends_a_line(int fd, off_t size) {
  if (size <= 0) return true;
  char last = 0;
  return ::pread(fd, &last, 1, size - 1) == 1 && last == '\n';
}

}  // namespace

CappedLogFile::~CappedLogFile() { close_locked(); }

void CappedLogFile::close_locked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  open_path_.clear();
  line_ended_at_ = -1;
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
    // Read access too: the file's last byte is looked at before each record.
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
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
    st = opened;
  }
  const off_t start = st.st_size;  // where this record begins
  // A file that ends inside a line (a record cut by a crash, or a cut that could not be taken
  // back) gets a line end first, so the next record stands on a line of its own. Where the file
  // still ends where this object's last whole line left it, that needs no look.
  std::string joined;
  std::string_view data = record;
  if (static_cast<std::int64_t>(start) != line_ended_at_ && !ends_a_line(fd_, start)) {
    joined.reserve(record.size() + 1);
    joined += '\n';
    joined += record;
    data = joined;
  }
  std::size_t written = 0;
  if (write_all(fd_, data, written)) {
    line_ended_at_ = data.ends_with('\n') ? static_cast<std::int64_t>(start) + static_cast<std::int64_t>(data.size()) : -1;
    return true;
  }
  // A record is in the file whole or not at all: a write cut short (a full disk) is taken back to
  // where the record began, unless another writer has appended since.
  if (written > 0) {
    struct stat after {};
    if (::fstat(fd_, &after) == 0 && after.st_size == start + static_cast<off_t>(written))
      (void)::ftruncate(fd_, start);
  }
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
