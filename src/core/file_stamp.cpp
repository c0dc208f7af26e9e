#include "core/file_stamp.hpp"

#include <sys/vfs.h>

#include <mutex>
#include <unordered_map>

namespace morvat::files {

namespace {

// File systems whose times are kept to the kernel's tick; any other counts as coarse.
bool fine_times(long type) {
  switch (static_cast<unsigned long>(type) & 0xffffffffUL) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // xfs
    case 0x9123683EUL:  // btrfs
    case 0x01021994UL:  // tmpfs
    case 0x858458F6UL:  // ramfs
    case 0xF2F52010UL:  // f2fs
    case 0x794C7630UL:  // overlay (the times of the file system below)
    case 0x2FC12FC1UL:  // zfs
    case 0x7366746EUL:  // ntfs3 (100 ns times)
    case 0xCA451A4EUL:  // bcachefs
    case 0x3153464AUL:  // jfs
    case 0x52654973UL:  // reiserfs
      return true;
    default:
      return false;
  }
}

struct Steps {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::int64_t> by_dev;
};

Steps& steps() {
  static Steps s;
  return s;
}

// The device each thread last met and its step: a listing stamps every file of one folder, and
// threads stamping side by side need not meet on the table's lock for each file.
struct LastDevice {
  std::uint64_t dev = 0;
  std::int64_t step = 0;  // 0: none learnt yet
};
thread_local LastDevice last_device;

void learn_step(std::uint64_t dev, const std::filesystem::path& where) {
  if (last_device.step != 0 && last_device.dev == dev) return;
  Steps& s = steps();
  {
    std::lock_guard guard(s.mutex);
    if (const auto it = s.by_dev.find(dev); it != s.by_dev.end()) {
      last_device = {dev, it->second};
      return;
    }
  }
  struct ::statfs fs {};
  if (::statfs(where.c_str(), &fs) != 0) return;  // not learnt: the coarse step holds
  const std::int64_t step = fine_times(fs.f_type) ? kFineTimeStepNs : kCoarseTimeStepNs;
  std::lock_guard guard(s.mutex);
  last_device = {dev, s.by_dev.emplace(dev, step).first->second};
}

}  // namespace

Stamp stamp_of(const struct ::stat& st, const std::filesystem::path& where) {
  const Stamp out = stamp_of(st);
  learn_step(out.dev, where);
  return out;
}

std::optional<Stamp> stamp(const std::filesystem::path& path) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st, path);
}

std::int64_t time_step_ns(std::uint64_t dev) {
  if (last_device.step != 0 && last_device.dev == dev) return last_device.step;
  Steps& s = steps();
  std::lock_guard guard(s.mutex);
  const auto it = s.by_dev.find(dev);
  return it == s.by_dev.end() ? kCoarseTimeStepNs : it->second;
}

}  // namespace morvat::files
