#pragma once
// Child programs (ffmpeg, ffprobe, Blender, the Jimeng tool): started from an argument vector,
// never through a shell, in their own process group so that a time-out kills the whole tree.
// Each child gets the default disposition of every signal and an empty signal mask, whatever
// this process set for itself. When a child ends (by itself, at its time-out, cancelled, or
// killed from outside), what it left running in its group ends with it: SIGTERM at once, SIGKILL
// to what is still there after kHelperGrace.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace morvat::platform {

// The program could not be started (not found, not executable, no resources).
struct ProcessError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The program (or the interpreter its first line names) does not exist.
struct ProgramNotFound : ProcessError {
  using ProcessError::ProcessError;
};
// No child may start: the program is stopping (a value of end_children lives). Says nothing of
// whether the program is there.
struct ProgramStopping : ProcessError {
  using ProcessError::ProcessError;
};
// The child could not be started for want of resources: no descriptor for its pipes (EMFILE,
// ENFILE), no process or memory for it (a user's process limit, a container's task limit:
// EAGAIN, ENOMEM). A passing shortage of this process or machine, which says nothing of whether
// the program is there: callers answer it as work refused, never as a missing program.
struct ResourceShortage : ProcessError {
  using ProcessError::ProcessError;
};

// How long the helpers a child left in its group get between SIGTERM and SIGKILL once the child
// has ended by itself.
inline constexpr std::chrono::milliseconds kHelperGrace{2000};

struct ProcessOptions {
  // argv[0] is the program: a path with a "/" is used as it is, a bare name is looked up on the
  // PATH of `env` (or of this process when `env` is not given).
  std::vector<std::string> argv;
  // "NAME=value" entries of the child's whole environment; nullopt inherits this process's.
  std::optional<std::vector<std::string>> env;
  std::filesystem::path working_dir;            // empty: this process's working folder
  std::string stdin_data;                       // written to the child, then stdin is closed
                                                // (empty: stdin is /dev/null)
  std::chrono::milliseconds timeout{0};         // 0: no limit
  std::size_t max_output_bytes = 16u << 20;     // per stream; the rest is read and dropped
  // Set from another thread to stop the child: its process group is killed, as at a time-out.
  const std::atomic<bool>* cancel = nullptr;
  // The child's work is to start a program of the user's (the desktop opener starting a browser
  // or a file manager): what it leaves in its group stays when it has exited by itself.
  bool leaves_programs = false;
};

// How a run of a program that was found and started came to its end. The one reading of a
// ProcessResult: a program that ran is never a missing one, whatever became of it, and a child
// that had ended before it was looked at is read as ended, however late that look came (a
// pause of this process, a busy machine).
enum class RunEnd {
  Exited,     // ended by itself; exit_code says how
  Signalled,  // ended by a signal of its own or from outside (a crash, an abort, a kill): a
              // failure of the run, never a missing program
  TimedOut,   // still running at its time-out: its group was killed
  Cancelled,  // its cancel flag went up, or the program's stop ended it
};

struct ProcessResult {
  int exit_code = -1;         // the exit status when the child exited normally
  int term_signal = 0;        // the signal that ended it, else 0
  bool timed_out = false;     // the time-out expired and the process group was killed
  bool cancelled = false;     // the cancel flag was set and the process group was killed
  std::string out;
  std::string err;
  bool ok() const { return end() == RunEnd::Exited && exit_code == 0; }
  RunEnd end() const;
};

// Runs the program to completion (or until the time-out or cancellation) and collects its output;
// what the child wrote before it was stopped is kept. A child that has exited is read as exited
// also when its time-out has passed meanwhile. A child ended by a signal while the program
// stops (end_children) counts as cancelled.
// Throws ProcessError when it cannot be started: ProgramNotFound (the only "not found"),
// ProgramStopping, ResourceShortage, or the plain kind for the program's own fault (not an
// executable file, ...).
ProcessResult run_process(const ProcessOptions& options);

// A child whose output is read while it runs: a thread of its own hands every line of either
// stream (its line break kept; the last one may have none; a line longer than the stream cap
// comes in pieces) to `on_line` as it arrives. stdin is /dev/null; `stdin_data`, `timeout` and
// `cancel` of the options are not used. The child runs in its own process group; the reader
// also watches for the child's end, and then reaps it and ends what it left in its group.
class RunningProcess {
 public:
  using LineHandler = std::function<void(std::string_view line, bool from_stderr)>;

  // The thread that reads a child's output, started before the child: a thread that cannot be
  // started (std::system_error) is known before anything is spawned, and before whatever the
  // caller must leave as it is without a new child (a running login). Handed to one
  // RunningProcess; unused, it ends when it goes.
  class Reader {
   public:
    Reader();  // throws std::system_error when no thread can be started
    ~Reader();
    Reader(Reader&&) noexcept = default;
    Reader& operator=(Reader&&) = delete;

   private:
    friend class RunningProcess;
    struct Handoff;
    std::thread hand(std::function<void()> read) &&;  // the thread, now running `read`
    std::shared_ptr<Handoff> handoff_;
    std::thread thread_;
  };

  // Throws ProgramNotFound / ProcessError as run_process does, and std::system_error (before
  // any child exists) when no reader was given and none can be started.
  RunningProcess(const ProcessOptions& options, LineHandler on_line, Reader reader = Reader());
  // Terminates the child and waits for the reader.
  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  // The child's exit status is not known yet.
  bool running() const;
  // The exit code once it has ended (128 + signal for a signal), else nullopt.
  std::optional<int> exit_code() const;
  // Kills the process group and reaps the child; nothing once it has ended.
  void terminate();
  // Blocks until the reader has seen both streams end.
  void wait_for_output();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Every child started by run_process or RunningProcess is known until it is reaped, so the
// program can end them all when it stops (a normal stop must leave no tool, login or Blender
// run behind). The record is the process's own: children are a process-wide fact (process
// groups, waitpid), whoever started them.
class ChildrenStopped {
 public:
  ChildrenStopped() = default;
  ~ChildrenStopped();  // new children may start again
  ChildrenStopped(ChildrenStopped&& other) noexcept;
  ChildrenStopped& operator=(ChildrenStopped&& other) noexcept;
  ChildrenStopped(const ChildrenStopped&) = delete;
  ChildrenStopped& operator=(const ChildrenStopped&) = delete;

  std::size_t signalled = 0;  // children that were running when the stop began
  std::size_t killed = 0;     // of those, still there after the grace (SIGKILL)
  std::size_t left = 0;       // still not reaped when the bound ran out

 private:
  friend ChildrenStopped end_children(std::chrono::milliseconds, std::chrono::milliseconds);
  bool holds_ = false;
};

// Ends every child still running: SIGTERM to its process group, SIGKILL to the children still
// there after `grace`, and waits until each one is reaped or `bound` has passed; then what the
// children left in their groups (helpers, also those of children that ended just before and
// are still in their grace) is killed. While the returned value lives no new child
// starts (ProgramStopping), so nothing started by a thread that is still finishing outlives the
// stop.
[[nodiscard]] ChildrenStopped end_children(std::chrono::milliseconds grace, std::chrono::milliseconds bound);

// SIGKILL to every child's process group at once, without waiting: the process ends now.
void kill_children_now() noexcept;

// Children started and not yet reaped.
std::size_t running_children();

// True while a value of end_children lives: every start is refused (ProgramStopping).
bool children_refused();

// Looks a command name up like a shell does on `path_list` (":"-separated): the first regular,
// executable file. A name with a "/" is checked as it is.
std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     std::string_view path_list);

// PATH of an environment given as "NAME=value" entries ("" when it has none).
std::string path_from_envp(const std::vector<std::string>& envp);

namespace detail {
// For tests: called with the child's pid after each poll of run_process that found nothing,
// before the child's state is looked at, so a test can stand for a thread paused there.
using AfterEmptyPoll = void (*)(int pid);
void set_after_empty_poll(AfterEmptyPoll hook);
}  // namespace detail

}  // namespace morvat::platform
