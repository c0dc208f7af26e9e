/*
 * Builds one time-stamped entry and offers it to a list of candidate folders until an append
 * succeeds. `standard` fills the list from the two folder helpers and the system's temporary
 * folder; `write` walks it from the start each time, so later entries can land in another file
 * when a folder stops taking them.
 */
#include "shell/launch_log.hpp"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>

namespace morvat::shell {

std::string launch_log_entry(std::string_view msg, timeutil::Clock::time_point at) {
  std::string stamp = timeutil::local_isoformat(at);
  if (const auto t = stamp.find('T'); t != std::string::npos) stamp[t] = ' ';
  std::string out = "[" + stamp + "] ";
  out.reserve(out.size() + msg.size() + 2);
  for (std::size_t i = 0; i < msg.size(); ++i) {
    const char c = msg[i];
    if (c == '\r') {
      // Skips the LF of a CR LF pair, so "a\r\nb" gets one line end and not two.
      if (i + 1 < msg.size() && msg[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  out += "\r\n";
  return out;
}

fs::path exe_dir_of(const std::vector<std::string>& argv) {
  std::error_code ec;
  if (argv.empty()) {
    fs::path cwd = fs::current_path(ec);
    return ec ? fs::path(".") : cwd;
  }
  fs::path exe = fs::absolute(fs::path(argv.front()), ec);
  if (ec) exe = fs::path(argv.front());
  // Normalized before the last part is cut off: "/opt/app/../bin/x" gives "/opt/bin".
  return exe.lexically_normal().parent_path();
}

fs::path home_dir_of(const Environment& env) {
  if (auto home = env.get("HOME"); home && !home->empty()) return *home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  // An empty path means no home was found; `write` skips it.
  return {};
}

LaunchLog::LaunchLog(std::vector<fs::path> folders,
                     std::function<timeutil::Clock::time_point()> now)
    : folders_(std::move(folders)),
      now_(std::move(now)),
      file_(diagnostics::RotationPolicy{.max_bytes = 5242880, .files = 3}) {}

LaunchLog LaunchLog::standard(const fs::path& exe_dir, const Environment& env) {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return LaunchLog({exe_dir, home_dir_of(env), temp});
}

void LaunchLog::write(std::string_view msg) noexcept {
  try {
    const std::string entry = launch_log_entry(msg, now_());
    for (const fs::path& folder : folders_) {
      if (folder.empty()) continue;
      std::error_code ec;
      // A folder that is not there is not created: the next candidate takes the entry.
      if (!fs::is_directory(folder, ec)) continue;
      // A failed append is not reported: the loop just goes on to the next folder.
      if (file_.append(folder / LAUNCH_LOG_NAME, entry)) return;
    }
  } catch (...) {
    // The log must never break the step that writes it.
  }
}

}  // namespace morvat::shell
