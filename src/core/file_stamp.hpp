#pragma once
// One written version of a file: device, inode, size, modification time and change time. A file
// replaced by an atomic write gets a new inode, a change in place shows in its size or its times,
// and the change time (st_ctime) is the kernel's own: no program can set it back, so a rewrite
// that puts the modification time back (rsync -t, touch -r, a restore) still changes the stamp.
// A reading remembered under a stamp is reused only while the stamp is the same and settled; a
// stamp that is not settled cannot tell, and the content is looked at instead.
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
  std::int64_t ctime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

inline Stamp stamp_of(const struct ::stat& st) {
  return Stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
               static_cast<std::int64_t>(st.st_size),
               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
               static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}
// The same, and the time step of the file system `where` lies on is learnt for the stamp's
// device (settled uses it); `where` is the path the stat was taken of.
Stamp stamp_of(const struct ::stat& st, const std::filesystem::path& where);

// The stamp of what `path` leads to (links followed); nullopt when nothing is there.
std::optional<Stamp> stamp(const std::filesystem::path& path);

// The wall clock in nanoseconds, the clock file times are taken from.
inline std::int64_t now_ns() {
  struct ::timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// How far a file's times may lag a change on its file system. Local file systems stamp in the
// kernel's clock ticks (a few milliseconds, the coarse clock lagging the wall clock by up to one):
// kFineTimeStepNs. FAT, exFAT and network or user-space file systems count in 1-2 s, or take the
// times from another machine's clock: kCoarseTimeStepNs, also for any file system not known to
// be fine and for a device whose file system was not learnt.
inline constexpr std::int64_t kFineTimeStepNs = 50000000;
inline constexpr std::int64_t kCoarseTimeStepNs = 2000000000;
std::int64_t time_step_ns(std::uint64_t dev);

// The one settling rule of every kept reading: a stamp is settled when both of its times lie
// more than its file system's time step before the moment the reading began (now_ns() taken
// before the stamp). Then any later change is sure to give another stamp: a change sets the
// change time to the clock of its moment. A reading whose stamp is not settled stands for the
// file only after its content was compared (or is made again); one compared after its stamp
// settled stands on the stamp alone from then on.
inline bool settled(const Stamp& stamp, std::int64_t reading_began_ns) {
  const std::int64_t latest = stamp.mtime_ns > stamp.ctime_ns ? stamp.mtime_ns : stamp.ctime_ns;
  return latest < reading_began_ns - time_step_ns(stamp.dev);
}

}  // namespace morvat::files
