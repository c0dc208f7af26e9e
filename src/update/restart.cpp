/*
 * Prepares the program's replacement by a fresh start of itself: it checks that there is something
 * to start, writes a log line, and hands a plan to the restarter. Nothing restarts inside the
 * call; true means the plan was handed over. Any exception on the way becomes a false return and a
 * line to error_log, when one is set.
 */
#include "update/restart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "core/time.hpp"

namespace morvat::update {

namespace {

// One line appended to the restart log in one write.
void append_log(const std::filesystem::path& path, std::string_view text) {
  std::string line = "[";
  line += timeutil::local_stamp("%Y-%m-%d %H:%M:%S");
  line += "] ";
  line += text;
  line += '\n';
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  const ssize_t n = ::write(fd, line.data(), line.size());
  // Saved at once because close may overwrite errno. A short write counts as a failure too.
  const int error = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) {
    throw std::system_error(error, std::generic_category(), path.string());
  }
}

}  // namespace

long long restart_delay_seconds(long long delay_seconds) {
  return std::max<long long>(1, delay_seconds == 0 ? 3 : delay_seconds);
}

bool schedule_self_restart(const RestartSetup& setup, long long delay_seconds) {
  const long long delay = restart_delay_seconds(delay_seconds);
  try {
    const std::filesystem::path program = setup.base_dir / "main";
    // Both tests are needed: a folder named "main" can also pass the X_OK check.
    if (!std::filesystem::is_regular_file(program) || ::access(program.c_str(), X_OK) != 0) {
      throw std::runtime_error("no executable program file: " + program.string());
    }
    if (setup.restarter == nullptr) throw std::runtime_error("no restarter");
    const std::filesystem::path log = setup.base_dir / "_self_restart.log";
    // This line is written outside the guard used for later ones, so an unwritable log prevents
    // the restart, whereas a log failure after scheduling is swallowed. The callback holds its own
    // copy of the path because it may outlive this call.
    append_log(log, "restart scheduled");
    std::vector<std::string> argv = setup.argv;
    // Guarantees that argv[0] exists before it is assigned.
    if (argv.empty()) argv.emplace_back();
    argv[0] = program.string();
    setup.restarter->schedule(platform::RestartPlan{
        .program = program,
        .argv = std::move(argv),
        .delay = std::chrono::seconds(delay),
        .stop = setup.stop,
        .log = [log](std::string_view line) {
          try {
            append_log(log, line);
          } catch (const std::exception&) {
            // The restart goes on without its log line.
          }
        }});
    return true;
  } catch (const std::exception& e) {
    if (setup.error_log) setup.error_log(std::string("schedule_self_restart failed: ") + e.what());
    return false;
  }
}

}  // namespace morvat::update
