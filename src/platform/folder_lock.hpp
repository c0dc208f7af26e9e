#pragma once
// A folder held by one process for its whole life: an exclusive flock(2) on a lock file inside
// it. The descriptor is close-on-exec, so no child program keeps the lock, and the exec of the
// restart after an update gives it up for the new image, which takes it again at its start.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace morvat::platform {

class FolderLock {
 public:
  // Locks `folder` (created when missing) through the file `name` in it. nullopt when another
  // process holds it. Throws std::system_error (std::filesystem::filesystem_error) when the
  // folder or the file cannot be made or opened. A file system without flock, or a folder this
  // user may not write to (and that holds no lock file yet), locks nothing and refuses nothing.
  static std::optional<FolderLock> take(const std::filesystem::path& folder, std::string_view name);

  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();  // unlocks; the file stays for the next holder

  // Unlocks and removes what take() made, the lock file and the folders it created, so that a
  // start that goes no further leaves nothing behind.
  void abandon() noexcept;

 private:
  FolderLock() = default;
  int fd_ = -1;
  std::filesystem::path file_;
  bool made_file_ = false;
  std::vector<std::filesystem::path> made_folders_;  // the deepest first
};

}  // namespace morvat::platform
