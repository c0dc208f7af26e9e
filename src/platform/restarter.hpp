#pragma once
// Restarting the program after its files were replaced. The caller says what to start and what
// must happen first; the restarter returns at once and does the rest later. On Linux a thread of
// its own waits the delay, runs the orderly stop, and replaces this process by the program with
// execv (an argument vector, never a shell); every other descriptor closes on exec. Windows
// would write and start a detached batch file instead.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace morvat::platform {

struct RestartPlan {
  std::filesystem::path program;      // the executable file to start
  std::vector<std::string> argv;      // its argument vector, argv[0] included
  std::chrono::milliseconds delay{3000};
  std::function<void()> stop;         // the orderly stop (server, runtime marker); may be empty
  std::function<void(std::string_view)> log;  // one line of the restart log; may be empty
};

class Restarter {
 public:
  virtual ~Restarter() = default;
  // Arranges the restart and returns at once; throws std::exception when it cannot.
  virtual void schedule(RestartPlan plan) = 0;
};

// The Linux restart. `exec` replaces the process and returns only when that failed (the real
// one is execv); `exit_process` ends the process after a failed exec (the real one flushes and
// _exits with the code); `sleep` waits the delay (empty: a cancellable wait on the clock).
// Destroying the restarter cancels a restart that has not begun and joins its thread.
class ExecRestarter : public Restarter {
 public:
  using Exec = std::function<void(const std::filesystem::path&, const std::vector<std::string>&)>;
  using Exit = std::function<void(int)>;
  using Sleep = std::function<void(std::chrono::milliseconds)>;

  ExecRestarter();
  ExecRestarter(Exec exec, Exit exit_process, Sleep sleep = {});
  ~ExecRestarter() override;
  ExecRestarter(const ExecRestarter&) = delete;
  ExecRestarter& operator=(const ExecRestarter&) = delete;

  // A second schedule replaces a restart that is still waiting. Throws std::system_error when
  // no thread can be started for it; the waiting restart then stays.
  void schedule(RestartPlan plan) override;

 private:
  void run(RestartPlan plan, unsigned generation);

  Exec exec_;
  Exit exit_;
  Sleep sleep_;
  std::mutex mutex_;
  std::condition_variable wake_;
  unsigned generation_ = 0;
  bool cancelled_ = false;
  std::vector<std::thread> threads_;
};

// execv of `program` with `argv` after marking every descriptor above 2 close-on-exec. Returns
// only when the exec failed (errno tells why).
void exec_program(const std::filesystem::path& program, const std::vector<std::string>& argv);

}  // namespace morvat::platform
