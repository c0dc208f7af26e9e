#include "program_runs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "support/eventually.hpp"

namespace morvat::test {

namespace fs = std::filesystem;

bool Launch::ended() {
  if (status) return true;
  int s = 0;
  if (::waitpid(pid, &s, WNOHANG) == pid) status = s;
  return status.has_value();
}

bool private_network_available() {
  static const bool available = std::system("unshare -rn sh -c 'ip link set lo up' >/dev/null 2>&1") == 0;
  return available;
}

ProgramFolder::ProgramFolder() { dir_.write("program/static/img2img-lite.html", "<!doctype html><title>start</title>"); }

std::string ProgramFolder::output_text() const {
  std::ifstream in(output(), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Launch start_program(const ProgramFolder& folder, const StartOptions& options) {
  std::vector<std::string> env = {
      "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
      "HOME=" + folder.home().string(),
      "LANG=C.UTF-8",
      // The preload module comes before the sanitizer's runtime, which then only has to allow it.
      "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0:abort_on_error=1",
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1",
      "MORVAT_PRELOAD=" MORVAT_THREAD_FAILURES,
  };
  env.insert(env.end(), options.env.begin(), options.env.end());
  const std::vector<std::string> args = {
      "unshare", "-rn", "sh", "-c", "ip link set lo up && exec env LD_PRELOAD=\"$MORVAT_PRELOAD\" \"$0\"",
      MORVAT_PROGRAM};
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  fs::create_directories(folder.home());
  const int out = ::open(folder.output().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    const int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, STDIN_FILENO);
    if (::chdir(folder.program().c_str()) != 0) ::_exit(126);
    // Inherited through unshare, sh and env by the program.
    if (options.open_files && ::setrlimit(RLIMIT_NOFILE, &*options.open_files) != 0) ::_exit(125);
    ::execvpe("unshare", argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  return Launch{pid, std::nullopt};
}

std::string describe(const Launch& run) {
  if (!run.status) return "still running";
  if (WIFEXITED(*run.status)) return "exit " + std::to_string(WEXITSTATUS(*run.status));
  if (WIFSIGNALED(*run.status)) return "signal " + std::to_string(WTERMSIG(*run.status));
  return "status " + std::to_string(*run.status);
}

bool decided(Launch& run, const ProgramFolder& folder) {
  return eventually([&] { return run.ended() || fs::exists(folder.marker()); }, kDecide);
}

bool stop_run(Launch& run) {
  ::kill(run.pid, SIGTERM);
  const bool stopped = eventually([&] { return run.ended(); }, kStop);
  if (!stopped) kill_run(run);
  return stopped;
}

void kill_run(Launch& run) {
  if (run.ended()) return;
  ::kill(run.pid, SIGKILL);
  eventually([&] { return run.ended(); }, kStop);
}

}  // namespace morvat::test
