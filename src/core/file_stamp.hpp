#pragma once
// One written version of a file: device, inode, size and modification time. A file replaced by
// an atomic write gets a new inode, and a change in place shows in its size or time, so a
// reading remembered under a stamp is reused only while the stamp is the same.
#include <sys/stat.h>
#include <time.h>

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

// The wall clock in nanoseconds, the clock file times are taken from.
inline std::int64_t now_ns() {
  struct ::timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// File times advance in the kernel's clock ticks (a few milliseconds, and the coarse clock they
// come from may lag the wall clock by one): a file changed again within the tick of a reading may
// keep the stamp that reading saw. A reading stands for its stamp only when the file's time lies
// more than this margin before the moment the reading began (now_ns() taken before the stamp);
// a reading that does not is made again the next time.
inline constexpr std::int64_t kStampTickNs = 50000000;
inline bool settled(const Stamp& stamp, std::int64_t reading_began_ns) {
  return stamp.mtime_ns < reading_began_ns - kStampTickNs;
}

}  // namespace morvat::files
