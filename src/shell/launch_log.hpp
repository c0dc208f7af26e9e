#pragma once
// The desktop shell's launch log "morvat-ai-crash.log": one time-stamped entry per step of
// start-up, window handling and shutdown. It needs none of the user data folders, so it works
// from the launcher's first step on, and it never fails its caller.
//
// Each entry goes to the first folder that takes it, tried anew for every entry: the
// executable's folder, the home folder, the temporary folder. A folder that does not exist is
// not created. The file is capped like the other logs (rotated at 5 MiB, three files kept).
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.hpp"
#include "core/time.hpp"
#include "diagnostics/capped_file.hpp"

namespace morvat::shell {

namespace fs = std::filesystem;

inline constexpr std::string_view LAUNCH_LOG_NAME = "morvat-ai-crash.log";

// "[YYYY-MM-DD HH:MM:SS.ffffff] " + msg + CR LF, the fraction left out when it is zero; every
// line break inside msg becomes CR LF as well.
std::string launch_log_entry(std::string_view msg, timeutil::Clock::time_point at);

// The folder of the absolute form of argv[0]; the working folder when there is no argv[0].
fs::path exe_dir_of(const std::vector<std::string>& argv);

// The user's home folder: HOME when set and not empty, else the password database's entry.
fs::path home_dir_of(const Environment& env);

class LaunchLog {
 public:
  // Candidate folders in the order they are tried.
  explicit LaunchLog(std::vector<fs::path> folders,
                     std::function<timeutil::Clock::time_point()> now = timeutil::Clock::now);
  // The executable's folder, the home folder and the system temporary folder.
  static LaunchLog standard(const fs::path& exe_dir, const Environment& env);

  LaunchLog(const LaunchLog&) = delete;
  LaunchLog& operator=(const LaunchLog&) = delete;

  // Appends one entry; when every folder fails the entry is lost. Never throws.
  void write(std::string_view msg) noexcept;

  const std::vector<fs::path>& folders() const { return folders_; }

 private:
  std::vector<fs::path> folders_;
  std::function<timeutil::Clock::time_point()> now_;
  diagnostics::CappedLogFile file_;
};

}  // namespace morvat::shell
