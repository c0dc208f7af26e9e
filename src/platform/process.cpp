#include "platform/process.hpp"
#include "core/last_resort.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

extern char** environ;

namespace morvat::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// What a failed start says of the system, not of the program.
bool is_shortage(int error) { return error == EAGAIN || error == ENOMEM || error == EMFILE || error == ENFILE; }

Pipe make_pipe(const std::string& program) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    const int error = errno;
    const std::string what = "cannot start " + program + ": no pipe for its output (" + std::strerror(error) + ")";
    if (is_shortage(error)) throw ResourceShortage(what);
    throw ProcessError(what);
  }
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// RAII for the spawn attribute and file-action objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::atomic<detail::AfterEmptyPoll> after_empty_poll_hook{nullptr};

// The children of this process that are not reaped yet. A child leaves the record before it is
// reaped, so a signal sent to a recorded process group under the lock always reaches a group
// whose id is still pinned by its leader (alive or a zombie), never a reused one.
struct ChildRecord {
  std::mutex mutex;
  std::condition_variable changed;
  // pid (also the child's process group) -> how to reap it when no thread of ours waits on it
  // (RunningProcess); empty for run_process, whose caller reaps.
  std::unordered_map<pid_t, std::function<void(pid_t)>> children;
  // Groups of children reaped after they ended by themselves, while the helpers they left there
  // have their grace (end_helpers): a stop that begins meanwhile ends them too.
  std::unordered_set<pid_t> lingering;
  int refusing = 0;  // stops in progress or held: no new child starts
};

ChildRecord& child_record() {
  // Never destroyed: threads may still start or reap children while the process exits.
  static ChildRecord* record = new ChildRecord;
  return *record;
}

// `lingering`: the child ended by itself and its group still has its helpers' grace to come
// (end_helpers after the reaping); moved in one step, so a stop finds the group either way.
void forget_child(pid_t pid, bool lingering = false) {
  ChildRecord& record = child_record();
  {
    std::lock_guard lock(record.mutex);
    record.children.erase(pid);
    if (lingering) record.lingering.insert(pid);
  }
  record.changed.notify_all();
}

// Whether `group` holds a process that is not a zombie: a zombie still counts for kill(), and
// one whose new parent never reaps it (an init that does not) must hold nobody for a grace.
// nullopt when that cannot be told (no /proc, no descriptor to read it).
std::optional<bool> group_has_live_member(pid_t group) {
  if (::kill(-group, 0) != 0 && errno == ESRCH) return false;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  bool live = false;
  char path[300];
  char stat[512];
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // gone meanwhile
    const ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (n <= 0) continue;
    stat[n] = '\0';
    // "pid (name) state ppid pgrp ...": the name may hold anything, so read after its last ')'.
    const char* after_name = std::strrchr(stat, ')');
    char state = 0;
    int parent = 0;
    int member_of = 0;
    if (after_name == nullptr || std::sscanf(after_name + 1, " %c %d %d", &state, &parent, &member_of) != 3) continue;
    if (member_of == group && state != 'Z' && state != 'X') {
      live = true;
      break;
    }
  }
  ::closedir(proc);
  return live;
}

// The last step of the end of a child that ended by itself and is reaped now: the helpers it
// left in its group had SIGTERM when its end was seen, and get until kHelperGrace to go before
// SIGKILL, as a stop gives children. A stop that begins meanwhile takes the group over.
void end_helpers(pid_t group) {
  const auto until = SteadyClock::now() + kHelperGrace;
  while (SteadyClock::now() < until && !children_refused()) {
    const std::optional<bool> live = group_has_live_member(group);
    if (!live || !*live) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ChildRecord& record = child_record();
  std::lock_guard lock(record.mutex);
  // While anything (a zombie included) is in the group, its id is still this group's.
  if (::kill(-group, 0) == 0 || errno != ESRCH) ::kill(-group, SIGKILL);
  record.lingering.erase(group);
}

// The group and, should it have left its group, the child itself.
void signal_child(pid_t pid, int sig) {
  ::kill(-pid, sig);
  ::kill(pid, sig);
}

void append_capped(std::string& to, const char* data, std::size_t n, std::size_t cap) {
  if (to.size() >= cap) return;
  to.append(data, std::min(n, cap - to.size()));
}

}  // namespace

void detail::set_after_empty_poll(AfterEmptyPoll hook) { after_empty_poll_hook.store(hook); }

std::string path_from_envp(const std::vector<std::string>& envp) {
  for (const auto& entry : envp) {
    if (entry.rfind("PATH=", 0) == 0) return entry.substr(5);
  }
  return {};
}

std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     std::string_view path_list) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path p{std::string(name)};
    if (is_executable_file(p)) return p;
    return std::nullopt;
  }
  std::size_t start = 0;
  while (start <= path_list.size()) {
    std::size_t end = path_list.find(':', start);
    if (end == std::string_view::npos) end = path_list.size();
    std::string_view dir = path_list.substr(start, end - start);
    // An empty entry means the working folder, as in a shell.
    std::filesystem::path candidate =
        dir.empty() ? std::filesystem::path(std::string(name))
                    : std::filesystem::path(std::string(dir)) / std::string(name);
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

struct Spawned {
  pid_t pid = 0;
  Fd out;
  Fd err;
  Fd in;  // only with stdin data
};

// `reap`: how the child is reaped when no thread waits on it (see ChildRecord).
Spawned spawn_child(const ProcessOptions& options, std::function<void(pid_t)> reap = {}) {
  if (options.argv.empty()) throw ProcessError("no program given");

  std::string path_list;
  if (options.env) {
    path_list = path_from_envp(*options.env);
  } else if (const char* p = std::getenv("PATH")) {
    path_list = p;
  }
  const std::string& name = options.argv.front();
  auto program = find_executable(name, path_list);
  if (!program) {
    struct stat st {};
    if (name.find('/') != std::string::npos && ::stat(name.c_str(), &st) == 0) {
      throw ProcessError("cannot start " + name + ": not an executable file");
    }
    throw ProgramNotFound("program not found: " + name);
  }

  Pipe out_pipe = make_pipe(name);
  Pipe err_pipe = make_pipe(name);
  std::optional<Pipe> in_pipe;
  if (!options.stdin_data.empty()) in_pipe = make_pipe(name);

  SpawnSetup setup;
  if (in_pipe) {
    posix_spawn_file_actions_adddup2(&setup.actions, in_pipe->read.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&setup.actions, out_pipe.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err_pipe.write.get(), STDERR_FILENO);
  if (!options.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_dir.c_str());
  }
  // Nothing else of ours reaches the child, whatever lacks close-on-exec: a login or a Blender
  // run that outlives the program must not keep its port bound or a client's connection open.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  // Own process group (so a time-out can kill helpers the child started), the default disposition
  // of every signal and an empty signal mask whatever this process has set for itself (it blocks
  // the stop signals for its signal thread and ignores others): a child must end at SIGTERM.
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t default_signals;
  sigfillset(&default_signals);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &empty_mask);
  posix_spawnattr_setsigdefault(&setup.attr, &default_signals);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                            POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    envp.reserve(options.env->size() + 1);
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  Spawned child;
  ChildRecord& record = child_record();
  {
    // Started and recorded in one step, so a stop that begins meanwhile either refuses the
    // child or finds it.
    std::lock_guard lock(record.mutex);
    if (record.refusing > 0) throw ProgramStopping("cannot start " + name + ": the program is stopping");
    int rc = ::posix_spawn(&child.pid, program->c_str(), &setup.actions, &setup.attr, argv.data(),
                           options.env ? envp.data() : environ);
    if (rc == ENOENT) throw ProgramNotFound("cannot start " + name + ": " + std::strerror(rc));
    // No process, memory or descriptor for the child (its standard input is opened in it).
    if (is_shortage(rc)) throw ResourceShortage("cannot start " + name + ": " + std::strerror(rc));
    if (rc != 0) throw ProcessError("cannot start " + name + ": " + std::strerror(rc));
    record.children.emplace(child.pid, std::move(reap));
  }
  // The child holds its own copies now.
  child.out = std::move(out_pipe.read);
  child.err = std::move(err_pipe.read);
  if (in_pipe) child.in = std::move(in_pipe->write);
  return child;
}

}  // namespace

RunEnd ProcessResult::end() const {
  if (cancelled) return RunEnd::Cancelled;
  if (timed_out) return RunEnd::TimedOut;
  if (term_signal != 0) return RunEnd::Signalled;
  return RunEnd::Exited;
}

ProcessResult run_process(const ProcessOptions& options) {
  Spawned child = spawn_child(options);
  const pid_t pid = child.pid;
  Fd& out_fd = child.out;
  Fd& err_fd = child.err;
  Fd& in_fd = child.in;

  ProcessResult result;
  set_nonblocking(out_fd.get());
  set_nonblocking(err_fd.get());
  std::size_t in_written = 0;
  if (in_fd.get() >= 0) set_nonblocking(in_fd.get());

  const bool has_deadline = options.timeout.count() > 0;
  const auto deadline = SteadyClock::now() + options.timeout;
  bool exited = false;
  bool poll_failed = false;
  int status = 0;
  std::array<char, 65536> buf{};

  // One read of a pipe into its stream; the pipe is closed at its end or on an error. Whether
  // anything came.
  auto read_into = [&](Fd& pipe, std::string& into) {
    const ssize_t r = ::read(pipe.get(), buf.data(), buf.size());
    if (r > 0) {
      append_capped(into, buf.data(), static_cast<std::size_t>(r), options.max_output_bytes);
    } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
      pipe.reset();
    }
    return r > 0;
  };
  // What the pipes hold now, without waiting (a pipe holds at most its buffer, 64 KiB unless the
  // child enlarged it).
  auto drain = [&] {
    for (auto [pipe, into] : {std::pair{&out_fd, &result.out}, std::pair{&err_fd, &result.err}}) {
      for (int reads = 0; reads < 16 && pipe->get() >= 0; ++reads) {
        if (!read_into(*pipe, *into)) break;
      }
    }
  };

  // Only looked at until the end: while the child is not reaped its process group id cannot be
  // reused, so a stop that signals the group is safe. Once its end is seen, its work is over:
  // the helpers it left in its group are asked to end (they may hold its pipes, too).
  auto peek_exit = [&] {
    if (exited) return;
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      exited = true;  // nothing left to wait for
    } else if (info.si_pid == pid) {
      exited = true;
      if (!options.leaves_programs) ::kill(-pid, SIGTERM);
    }
  };

  while (true) {
    std::vector<pollfd> fds;
    if (out_fd.get() >= 0) fds.push_back({out_fd.get(), POLLIN, 0});
    if (err_fd.get() >= 0) fds.push_back({err_fd.get(), POLLIN, 0});
    if (in_fd.get() >= 0) fds.push_back({in_fd.get(), POLLOUT, 0});
    if (fds.empty() && exited) break;

    if (options.cancel != nullptr && options.cancel->load()) {
      result.cancelled = true;
      break;
    }
    // Short slices so that a child that exits while a grandchild keeps our pipes open (or a
    // cancellation) is noticed.
    int wait_ms = 50;
    if (has_deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) {
        // Whether the child is still at work decides, not the clock alone: this thread may have
        // been held past the limit (the program paused, a busy machine) after the child ended.
        peek_exit();
        if (!exited) {
          result.timed_out = true;
          break;
        }
        // Ended in time: what it wrote is in the pipes; a helper that goes on writing cannot
        // hold the run past its limit.
        drain();
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, left.count()));
    }
    const bool exit_seen_before_poll = exited;
    int n = ::poll(fds.data(), fds.size(), exited ? 0 : wait_ms);
    if (n < 0 && errno != EINTR) {
      // Cannot watch the child any more: end it rather than wait on it blindly.
      poll_failed = true;
      break;
    }
    if (n == 0) {
      if (auto hook = after_empty_poll_hook.load()) hook(pid);
    }

    bool got_data = false;
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.events == POLLOUT) {
        if (p.revents & (POLLERR | POLLHUP)) {
          in_fd.reset();
          continue;
        }
        ssize_t w = ::write(p.fd, options.stdin_data.data() + in_written,
                            options.stdin_data.size() - in_written);
        if (w > 0) in_written += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || in_written >= options.stdin_data.size()) {
          in_fd.reset();
        }
        continue;
      }
      const bool is_out = p.fd == out_fd.get();
      if (read_into(is_out ? out_fd : err_fd, is_out ? result.out : result.err)) got_data = true;
    }
    peek_exit();
    // The child may have written and exited since the poll, so its end is only trusted once a
    // poll made after it was seen finds nothing more; a grandchild that keeps the pipes open
    // cannot hold us past that.
    if (exit_seen_before_poll && !got_data) break;
  }

  const bool killed = result.timed_out || result.cancelled || (poll_failed && !exited);
  if (killed) {
    ::kill(-pid, SIGKILL);
    drain();  // what the child wrote before it was stopped is kept
  }
  const bool helpers_to_end = !killed && !options.leaves_programs;
  forget_child(pid, helpers_to_end);
  pid_t reaped;
  do {
    reaped = ::waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (helpers_to_end) end_helpers(pid);
  if (reaped == pid && WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (reaped == pid && WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
    // Killed while its caller was cancelling it, or by the program's stop (which signals every
    // child): the run was cancelled, not a crash of the program.
    const bool cut = (options.cancel != nullptr && options.cancel->load()) || children_refused();
    if (cut && !result.timed_out) result.cancelled = true;
  }
  return result;
}

struct RunningProcess::State {
  std::mutex mutex;
  pid_t pid = 0;
  std::optional<int> exit_code;  // known once the child has ended
  bool reaped = false;
  std::thread reader;

  // Reaps the child once it has ended, when no terminate() has yet: a stop of the program
  // ends every child and reaps what no thread waits on.
  void reap_if_ended(pid_t child) {
    std::lock_guard lock(mutex);
    if (reaped) return;
    if (pid == 0) pid = child;
    peek();
    if (!exit_code) return;
    if (!reaped) reap_now();
  }

  // The reader's look after each of its waits: once the child has ended by itself, it is reaped
  // and the helpers it left in its group are ended (end_helpers). True once nothing is left to
  // watch (also when terminate() or a stop reaped it first).
  bool reap_once_ended() {
    {
      std::lock_guard lock(mutex);
      if (reaped) return true;
      peek();
      if (!exit_code) return false;
      if (reaped) return true;
      ::kill(-pid, SIGTERM);  // the leader's zombie still holds the group's id
      reap_now(true);
    }
    end_helpers(pid);
    return true;
  }

  // Under `mutex`: leaves the record, then reaps (blocking when the child still runs).
  // `lingering`: see forget_child.
  void reap_now(bool lingering = false) {
    forget_child(pid, lingering);
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (!exit_code) {
      exit_code = r == pid && WIFEXITED(status) ? WEXITSTATUS(status)
                  : r == pid && WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    }
    reaped = true;
  }

  // Under `mutex`. The child is only looked at, not reaped, until terminate(): while its zombie
  // stays, its process group id cannot be reused, so killing the group stays safe.
  void peek() {
    if (exit_code) return;
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      exit_code = -1;  // nothing to wait for any more
      forget_child(pid);
      reaped = true;
    } else if (info.si_pid == pid) {
      exit_code = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    }
  }
};

namespace {

// Hands complete lines of one stream on; a piece reaching `cap` without a line break goes on as
// it is, so a child that never ends a line cannot make the buffer grow without bound.
struct LineSplitter {
  std::string pending;
  std::size_t cap;
  bool from_stderr;

  void feed(const char* data, std::size_t n, const RunningProcess::LineHandler& on_line) {
    pending.append(data, n);
    std::size_t start = 0;
    while (true) {
      const std::size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      on_line(std::string_view(pending).substr(start, nl + 1 - start), from_stderr);
      start = nl + 1;
    }
    pending.erase(0, start);
    while (pending.size() >= cap) {
      on_line(std::string_view(pending).substr(0, cap), from_stderr);
      pending.erase(0, cap);
    }
  }
  void finish(const RunningProcess::LineHandler& on_line) {
    if (!pending.empty()) on_line(pending, from_stderr);
    pending.clear();
  }
};

}  // namespace

struct RunningProcess::Reader::Handoff {
  std::mutex mutex;
  std::condition_variable ready;
  std::function<void()> read;  // set once its child runs
  bool abandoned = false;      // no child came
};

RunningProcess::Reader::Reader() : handoff_(std::make_shared<Handoff>()) {
  thread_ = std::thread([handoff = handoff_] {
    std::function<void()> read;
    {
      std::unique_lock lock(handoff->mutex);
      handoff->ready.wait(lock, [&] { return handoff->read || handoff->abandoned; });
      read = std::move(handoff->read);
    }
    if (read) last_resort::run("[process] reading a child's output", read);
  });
}

RunningProcess::Reader::~Reader() {
  if (!thread_.joinable()) return;  // handed to its child, or moved away
  {
    std::lock_guard lock(handoff_->mutex);
    handoff_->abandoned = true;
  }
  handoff_->ready.notify_all();
  thread_.join();
}

std::thread RunningProcess::Reader::hand(std::function<void()> read) && {
  {
    std::lock_guard lock(handoff_->mutex);
    handoff_->read = std::move(read);
  }
  handoff_->ready.notify_all();
  return std::move(thread_);
}

RunningProcess::RunningProcess(const ProcessOptions& options, LineHandler on_line, Reader reader)
    : state_(std::make_shared<State>()) {
  ProcessOptions quiet = options;
  quiet.stdin_data.clear();
  Spawned child = spawn_child(quiet, [weak = std::weak_ptr<State>(state_)](pid_t pid) {
    if (auto state = weak.lock()) state->reap_if_ended(pid);
  });
  {
    std::lock_guard lock(state_->mutex);
    state_->pid = child.pid;
  }
  const std::size_t cap = std::max<std::size_t>(options.max_output_bytes, 1);
  auto read = [out = std::move(child.out), err = std::move(child.err), cap, on_line = std::move(on_line),
               state = std::weak_ptr<State>(state_)]() mutable {
    LineSplitter out_lines{{}, cap, false};
    LineSplitter err_lines{{}, cap, true};
    std::array<char, 16384> buf{};
    // Until the child's end has been dealt with, the waits are short: helpers it left may hold
    // its pipes open, so their end is no sign of its own.
    bool watching = true;
    auto look = [&] {
      if (!watching) return;
      const auto s = state.lock();
      watching = s && !s->reap_once_ended();
    };
    while (out.get() >= 0 || err.get() >= 0) {
      std::vector<pollfd> fds;
      if (out.get() >= 0) fds.push_back({out.get(), POLLIN, 0});
      if (err.get() >= 0) fds.push_back({err.get(), POLLIN, 0});
      const int n = ::poll(fds.data(), fds.size(), watching ? 100 : -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (n == 0) {
        look();
        continue;
      }
      for (const auto& p : fds) {
        if (p.revents == 0) continue;
        const bool is_out = p.fd == out.get();
        LineSplitter& lines = is_out ? out_lines : err_lines;
        const ssize_t r = ::read(p.fd, buf.data(), buf.size());
        if (r > 0) {
          lines.feed(buf.data(), static_cast<std::size_t>(r), on_line);
        } else if (r == 0 || errno != EINTR) {
          lines.finish(on_line);
          (is_out ? out : err).reset();
        }
      }
      look();
    }
    // Both streams ended: the child has closed them, and its end follows.
    while (watching) {
      look();
      if (watching) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  try {
    // std::function holds copyable work only; the reading owns the child's pipes.
    auto owned = std::make_shared<decltype(read)>(std::move(read));
    state_->reader = std::move(reader).hand([owned] { (*owned)(); });
  } catch (...) {
    // Without its reader the child does not run: it is ended and reaped before the failure goes on.
    terminate();
    throw;
  }
}

RunningProcess::~RunningProcess() {
  terminate();
  wait_for_output();
}

bool RunningProcess::running() const {
  std::lock_guard lock(state_->mutex);
  state_->peek();
  return !state_->exit_code;
}

std::optional<int> RunningProcess::exit_code() const {
  std::lock_guard lock(state_->mutex);
  state_->peek();
  return state_->exit_code;
}

void RunningProcess::terminate() {
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return;
  // Also after the child's own end: helpers it left in its group holding the pipes go too.
  ::kill(-state_->pid, SIGKILL);
  state_->reap_now();
}

void RunningProcess::wait_for_output() {
  if (state_->reader.joinable()) state_->reader.join();
}

ChildrenStopped::~ChildrenStopped() {
  if (!holds_) return;
  ChildRecord& record = child_record();
  std::lock_guard lock(record.mutex);
  --record.refusing;
}

ChildrenStopped::ChildrenStopped(ChildrenStopped&& other) noexcept
    : signalled(other.signalled), killed(other.killed), left(other.left), holds_(other.holds_) {
  other.holds_ = false;
}

ChildrenStopped& ChildrenStopped::operator=(ChildrenStopped&& other) noexcept {
  if (this != &other) {
    ChildrenStopped old(std::move(*this));
    signalled = other.signalled;
    killed = other.killed;
    left = other.left;
    holds_ = other.holds_;
    other.holds_ = false;
  }
  return *this;
}

ChildrenStopped end_children(std::chrono::milliseconds grace, std::chrono::milliseconds bound) {
  ChildRecord& record = child_record();
  const auto start = SteadyClock::now();
  ChildrenStopped out;
  std::unique_lock lock(record.mutex);
  ++record.refusing;
  out.holds_ = true;
  out.signalled = record.children.size();
  std::vector<pid_t> groups(record.lingering.begin(), record.lingering.end());
  for (pid_t group : record.lingering) ::kill(-group, SIGTERM);
  for (const auto& [pid, reap] : record.children) {
    groups.push_back(pid);
    signal_child(pid, SIGTERM);
  }
  bool killed = false;
  while (!record.children.empty()) {
    const auto elapsed = SteadyClock::now() - start;
    if (elapsed >= bound) break;
    if (!killed && elapsed >= grace) {
      killed = true;
      out.killed = record.children.size();
      for (const auto& [pid, reap] : record.children) signal_child(pid, SIGKILL);
    }
    // Children no thread of ours waits on are reaped here; the others by their callers, who
    // look at them every few tens of milliseconds.
    std::vector<std::pair<pid_t, std::function<void(pid_t)>>> reapers;
    for (const auto& [pid, reap] : record.children) {
      if (reap) reapers.emplace_back(pid, reap);
    }
    if (!reapers.empty()) {
      lock.unlock();
      for (auto& [pid, reap] : reapers) reap(pid);
      lock.lock();
    }
    record.changed.wait_for(lock, std::chrono::milliseconds(20));
  }
  out.left = record.children.size();
  // Helpers a child started share its group and go with it, also when they outlive it or ignore
  // the polite signal. A group whose leader is reaped keeps its id while any member lives, and
  // an empty one is not reused within these few seconds.
  for (pid_t group : groups) ::kill(-group, SIGKILL);
  return out;
}

void kill_children_now() noexcept {
  ChildRecord& record = child_record();
  std::lock_guard lock(record.mutex);
  ++record.refusing;  // the process is ending: for good
  for (const auto& [pid, reap] : record.children) signal_child(pid, SIGKILL);
  for (pid_t group : record.lingering) ::kill(-group, SIGKILL);
}

std::size_t running_children() {
  ChildRecord& record = child_record();
  std::lock_guard lock(record.mutex);
  return record.children.size();
}

bool children_refused() {
  ChildRecord& record = child_record();
  std::lock_guard lock(record.mutex);
  return record.refusing > 0;
}

}  // namespace morvat::platform
