// The program itself, started as a user starts it (headless, a fresh program folder), with one of
// its thread starts failing as they do at a task limit, or stopped by SIGTERM while it starts.
// Every run either serves (and SIGTERM then ends it cleanly) or ends by itself with status 1 in
// seconds, saying what could not start; it never aborts, hangs or keeps a stop waiting. Each run
// has a network namespace of its own, so the fixed port is its own too.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace morvat {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How long a run may take to decide (serve or end) on a busy machine with the sanitizers: a
// bound on a hang, not a measurement. A stuck start used to take over three minutes.
constexpr auto kDecide = 60s;
// SIGTERM to exit: the program's own stop bound (about 5 s, plus the server thread's join).
constexpr auto kStop = 30s;

struct Launch {
  int pid = 0;
  std::optional<int> status;  // waitpid status once ended

  bool ended() {
    if (status) return true;
    int s = 0;
    if (::waitpid(pid, &s, WNOHANG) == pid) status = s;
    return status.has_value();
  }
};

bool private_network_available() {
  static const bool available = std::system("unshare -rn sh -c 'ip link set lo up' >/dev/null 2>&1") == 0;
  return available;
}

// A program folder as a user's copy has it: the start page, nothing else.
class ProgramFolder {
 public:
  ProgramFolder() { dir_.write("program/static/img2img-lite.html", "<!doctype html><title>start</title>"); }
  fs::path program() const { return dir_ / "program"; }
  fs::path marker() const { return program() / "data" / "runtime-state.json"; }
  fs::path output() const { return dir_ / "output.txt"; }
  std::string output_text() const {
    std::ifstream in(output(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  fs::path home() const { return dir_ / "home"; }

 private:
  test::TempDir dir_;
};

// Starts the program in a network namespace of its own (the pid stays the program's: unshare,
// sh and env each replace themselves), its output into the folder's output file.
Launch start_program(const ProgramFolder& folder, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env = {
      "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
      "HOME=" + folder.home().string(),
      "LANG=C.UTF-8",
      // The preload module comes before the sanitizer's runtime, which then only has to allow it.
      "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0:abort_on_error=1",
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1",
      "MORVAT_PRELOAD=" MORVAT_THREAD_FAILURES,
  };
  env.insert(env.end(), extra_env.begin(), extra_env.end());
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

// Waits for the run to serve (its runtime marker written) or to end.
bool decided(Launch& run, const ProgramFolder& folder) {
  return test::eventually([&] { return run.ended() || fs::exists(folder.marker()); }, kDecide);
}

// Ends a run left behind by a failed expectation.
void kill_run(Launch& run) {
  if (run.ended()) return;
  ::kill(run.pid, SIGKILL);
  test::eventually([&] { return run.ended(); }, kStop);
}

// One thread start of the whole program fails: the n-th, or the n-th and every later one.
struct FailingStart {
  int nth;
  bool from_then_on;
};

void PrintTo(const FailingStart& row, std::ostream* os) {
  *os << "start " << row.nth << (row.from_then_on ? " and every later one" : " only");
}

class StartWithoutAThread : public ::testing::TestWithParam<FailingStart> {};

TEST_P(StartWithoutAThread, ServesOrEndsWithOneSayingWhatCouldNotStart) {
  if (!private_network_available()) GTEST_SKIP() << "needs a private network namespace (unshare -rn, ip)";
  const FailingStart row = GetParam();
  ProgramFolder folder;
  Launch run = start_program(folder, {"MORVAT_FAIL_THREAD_START=" + std::to_string(row.nth),
                                   std::string("MORVAT_FAIL_THREAD_MODE=") + (row.from_then_on ? "on" : "once")});
  ASSERT_TRUE(decided(run, folder)) << "neither served nor ended\n" << folder.output_text();
  const std::string output = folder.output_text();
  if (run.ended()) {
    // A failed start: status 1, the thread it could not have named, no marker left.
    EXPECT_EQ(describe(run), "exit 1") << output;
    EXPECT_NE(output.find("无法启动线程"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(folder.marker()));
    if (row.nth == 1) {
      EXPECT_NE(output.find("morvat-signals"), std::string::npos) << output;
    }
    return;
  }
  // It serves: SIGTERM ends it as a close would, and the marker goes.
  ::kill(run.pid, SIGTERM);
  const bool stopped = test::eventually([&] { return run.ended(); }, kStop);
  if (!stopped) kill_run(run);
  ASSERT_TRUE(stopped) << "SIGTERM did not end it\n" << folder.output_text();
  EXPECT_EQ(describe(run), "exit 0") << folder.output_text();
  EXPECT_FALSE(fs::exists(folder.marker()));
}

std::vector<FailingStart> failing_starts() {
  std::vector<FailingStart> rows;
  for (int n = 1; n <= 12; ++n) {
    rows.push_back({n, false});
    rows.push_back({n, true});
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(NthStart, StartWithoutAThread, ::testing::ValuesIn(failing_starts()),
                         [](const ::testing::TestParamInfo<FailingStart>& info) {
                           return std::to_string(info.param.nth) + (info.param.from_then_on ? "_OnFromThen" : "_Once");
                         });

// SIGTERM at a moment of the start: the program ends within its stop bound, cleanly or (before it
// took the signal over) by the signal itself, and leaves no marker.
class StopWhileStarting : public ::testing::TestWithParam<int> {};

TEST_P(StopWhileStarting, EndsWithinTheStopBound) {
  if (!private_network_available()) GTEST_SKIP() << "needs a private network namespace (unshare -rn, ip)";
  ProgramFolder folder;
  Launch run = start_program(folder, {});
  std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));  // the moment of the stop
  ::kill(run.pid, SIGTERM);
  const bool ended = test::eventually([&] { return run.ended(); }, kStop);
  if (!ended) kill_run(run);
  ASSERT_TRUE(ended) << folder.output_text();
  const std::string how = describe(run);
  EXPECT_TRUE(how == "exit 0" || how == "signal " + std::to_string(SIGTERM)) << how << "\n" << folder.output_text();
  EXPECT_FALSE(fs::exists(folder.marker()));
}

INSTANTIATE_TEST_SUITE_P(AfterMs, StopWhileStarting, ::testing::Values(0, 30, 100, 250, 500, 1000, 2000));

}  // namespace
}  // namespace morvat
