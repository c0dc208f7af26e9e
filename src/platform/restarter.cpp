#include "platform/restarter.hpp"
#include "core/last_resort.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace morvat::platform {

namespace {

// Close-on-exec for every descriptor above standard error: the listening socket, client
// connections and open files must not reach the new program.
void mark_descriptors_cloexec() {
#ifdef CLOSE_RANGE_CLOEXEC
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::closedir(dir);
}

}  // namespace

void exec_program(const std::filesystem::path& program, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  mark_descriptors_cloexec();
  ::execv(program.c_str(), args.data());
}

ExecRestarter::ExecRestarter()
    : ExecRestarter(exec_program, [](int code) {
        std::fflush(nullptr);
        ::_exit(code);
      }) {}

ExecRestarter::ExecRestarter(Exec exec, Exit exit_process, Sleep sleep)
    : exec_(std::move(exec)), exit_(std::move(exit_process)), sleep_(std::move(sleep)) {}

ExecRestarter::~ExecRestarter() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void ExecRestarter::schedule(RestartPlan plan) {
  std::lock_guard lock(mutex_);
  const unsigned generation = generation_ + 1;
  // The new restart replaces the waiting one only once its thread exists: one that cannot be
  // started (a task limit) throws and leaves the waiting restart as it was. The thread looks at
  // the generation only under the lock held here.
  threads_.emplace_back([this, plan = std::move(plan), generation]() mutable {
    last_resort::run("[restart] the restart's thread", [&] { run(std::move(plan), generation); });
  });
  generation_ = generation;
  wake_.notify_all();
}

void ExecRestarter::run(RestartPlan plan, unsigned generation) {
  const auto current = [&] { return !cancelled_ && generation_ == generation; };
  if (sleep_) {
    sleep_(plan.delay);
  } else {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, plan.delay, [&] { return !current(); });
  }
  {
    std::lock_guard lock(mutex_);
    if (!current()) return;
  }
  if (plan.stop) plan.stop();
  if (plan.log) plan.log("starting: " + plan.program.string());
  exec_(plan.program, plan.argv);
  const int error = errno;
  if (plan.log) plan.log("exec failed: " + plan.program.string() + ": " + std::strerror(error));
  exit_(1);
}

}  // namespace morvat::platform
