#pragma once
// One written version of a file: device, inode, size and modification time. A file replaced by
// an atomic write gets a new inode, and a change in place shows in its size or time, so a
// reading remembered under a stamp is reused only while the stamp is the same.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace morvat::files {

struct Stamp {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

inline Stamp stamp_of(const struct ::stat& st) {
  return Stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
               static_cast<std::int64_t>(st.st_size),
               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The stamp of what `path` leads to (links followed); nullopt when nothing is there.
inline std::optional<Stamp> stamp(const std::filesystem::path& path) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

}  // namespace morvat::files
