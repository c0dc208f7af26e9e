#pragma once
// Watching processes a test started through the code under test (helpers, grandchildren), with the
// patience of test::eventually.
#include <chrono>
#include <filesystem>

namespace morvat::test {

// True when the process is gone or only a zombie.
bool process_gone(int pid);
// Waits for that, at most `limit`.
bool process_gone_within(int pid, std::chrono::milliseconds limit = std::chrono::seconds(30));
// The pid a helper wrote to `file` as one line (waits up to 30 s for the line); 0 when none came.
int read_pid_file(const std::filesystem::path& file);

// Stands for this process paused (SIGSTOP, a sleeping laptop) while it waits on a child: at the
// first poll of a run_process that finds nothing, `go` is created (the child's sign to finish)
// and that thread is held until the child has ended and `limit` (at least the child's time-out)
// has passed, before it looks at the child again. One at a time; for the first run only.
class PausedWatch {
 public:
  PausedWatch(std::filesystem::path go, std::chrono::milliseconds limit);
  ~PausedWatch();
  PausedWatch(const PausedWatch&) = delete;
  PausedWatch& operator=(const PausedWatch&) = delete;
};

}  // namespace morvat::test
