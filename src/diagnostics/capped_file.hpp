#pragma once
// Append-only log files that cannot grow without bound: once the live file has reached its size
// limit it is rotated (live -> ".1" -> ".2" ..., the oldest deleted) before the next record goes
// in. The runtime diagnostics log, the generation trace and the launch log all use it.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace morvat::diagnostics {

namespace fs = std::filesystem;

struct RotationPolicy {
  // Size on disk at or above which the live file is rotated before the next record.
  std::uintmax_t max_bytes = 5242880;
  // Files in the rotation, the live file included (3: the live file, ".1" and ".2").
  int files = 3;
};

// One writer per log file kind. The size test, the rotation and the append run under one lock,
// so two threads cannot both rotate (and lose a file), and each record leaves in one write() on
// a descriptor opened with O_APPEND, so records never interleave. The descriptor stays open
// between records (a burst of start-up lines costs one open); before each record the path is
// looked at again, and a file that another program renamed, replaced or deleted is reopened, so
// records always land in the file that has the name.
class CappedLogFile {
 public:
  explicit CappedLogFile(RotationPolicy policy = {}) : policy_(policy) {}
  ~CappedLogFile();
  CappedLogFile(const CappedLogFile&) = delete;
  CappedLogFile& operator=(const CappedLogFile&) = delete;

  // Appends `record` (one line: the caller includes the line end). False when a file-system error
  // lost the record; renames already done stay done, and a later append finishes a half-done
  // rotation because it finds the live file still at or above the limit. A record goes in whole or
  // not at all: a write cut short (a full disk) is truncated back to the record's start, and a
  // file that still ends inside a line (a crash, a cut that could not be taken back) gets a line
  // end before the next record, so no record is ever glued to another. Never throws.
  bool append(const fs::path& path, std::string_view record);
  // Truncates the live file to zero length (creating it when missing); older files stay.
  // False on a file-system error, and the file is then left as it was.
  bool clear(const fs::path& path);
  // The live file's whole content; nullopt when it cannot be read.
  std::optional<std::string> read(const fs::path& path);

  const RotationPolicy& policy() const noexcept { return policy_; }

 private:
  bool rotate_locked(const fs::path& path);
  void close_locked();

  RotationPolicy policy_;
  std::mutex mutex_;
  // The open live file: its path and identity.
  int fd_ = -1;
  fs::path open_path_;
  std::uint64_t open_dev_ = 0;
  std::uint64_t open_ino_ = 0;
  // The open file's size right after this object's last record when that ended a line; -1 when
  // unknown (the file was just opened, or a write failed).
  std::int64_t line_ended_at_ = -1;
};

}  // namespace morvat::diagnostics
