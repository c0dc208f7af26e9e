#include "platform/process.hpp"
#include "platform/child_env.hpp"
#include "platform/command_runner.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <mutex>
#include <thread>

#include "support/eventually.hpp"
#include "support/processes.hpp"
#include "support/resource_faults.hpp"
#include "support/temp_dir.hpp"

namespace morvat::platform {
namespace {

using namespace std::chrono_literals;

ProcessOptions sh(std::string script) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", std::move(script)};
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  return o;
}

TEST(RunProcess, CapturesOutputStatusAndEnvironment) {
  ProcessOptions o = sh("printf out; printf err >&2; printf \"$GREETING\"; exit 3");
  o.env->push_back("GREETING=hi");
  ProcessResult r = run_process(o);
  EXPECT_EQ(r.out, "outhi");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.ok());

  o = sh("cat; pwd");
  o.stdin_data = "fed\n";
  test::TempDir dir;
  o.working_dir = dir.path();
  r = run_process(o);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "fed\n" + std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(RunProcess, ArgumentsAreNeverShellWords) {
  ProcessOptions o;
  o.argv = {"printf", "%s|", "a b", "$(echo x)", ";rm"};
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  EXPECT_EQ(run_process(o).out, "a b|$(echo x)|;rm|");
}

TEST(RunProcess, TimeOutKillsTheWholeGroup) {
  test::TempDir dir;
  auto pidfile = dir / "pid";
  ProcessOptions o = sh("sleep 30 & echo $! > '" + pidfile.string() + "'; wait");
  o.timeout = 2s;  // time for a busy machine to start the helper
  ProcessResult r = run_process(o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_TRUE(test::process_gone_within(std::stoi(dir.read("pid"))));
}

TEST(RunProcess, CancelKillsTheGroupAndKeepsTheOutputSoFar) {
  test::TempDir dir;
  auto pidfile = dir / "pid";
  ProcessOptions o = sh("echo early; sleep 30 & echo $! > '" + pidfile.string() + "'; wait");
  std::atomic<bool> cancel{false};
  o.cancel = &cancel;
  std::thread canceller([&] {
    test::eventually([&] { return std::filesystem::exists(pidfile) && dir.read("pid").ends_with('\n'); });
    cancel = true;
  });
  ProcessResult r = run_process(o);
  canceller.join();
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.out, "early\n");
  EXPECT_TRUE(test::process_gone_within(std::stoi(dir.read("pid"))));
}

// The reading thread is paused right after a poll that found nothing (a busy machine) while the
// child writes, then exits or is cancelled: what it wrote is still read. The child waits for a
// flag that only that pause creates, so the first poll always finds nothing.
std::filesystem::path go_flag, printed_flag;
std::atomic<bool> cancel_run{false};

TEST(RunProcess, OutputWrittenJustBeforeTheEndIsKept) {
  test::TempDir dir;
  go_flag = dir / "go";
  printed_flag = dir / "printed";
  const std::string wait_for_go = "while [ ! -e '" + go_flag.string() + "' ]; do sleep 0.01; done; ";

  ProcessOptions o = sh(wait_for_go + "printf 'dreamina 1.4.2'; printf 'note' >&2");
  detail::set_after_empty_poll([](int pid) {
    std::ofstream{go_flag};
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);  // until it is gone, unreaped
  });
  ProcessResult r = run_process(o);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "dreamina 1.4.2");
  EXPECT_EQ(r.err, "note");

  o = sh(wait_for_go + "printf late; touch '" + printed_flag.string() + "'; exec sleep 30");
  o.cancel = &cancel_run;
  std::filesystem::remove(go_flag);
  detail::set_after_empty_poll([](int) {
    std::ofstream{go_flag};
    test::eventually([] { return std::filesystem::exists(printed_flag); });
    cancel_run = true;
  });
  r = run_process(o);
  detail::set_after_empty_poll(nullptr);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.out, "late");
}

// The thread that waits on a child is held (the program paused, a busy machine) until the child
// has answered and ended and its time-out has passed: the answer counts, it did not time out.
TEST(RunProcess, AChildThatEndedIsReadAsEndedHoweverLateItIsLookedAt) {
  test::TempDir dir;
  const auto go = dir / "go";
  ProcessOptions o = sh("while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; printf found");
  o.timeout = 2s;
  const test::PausedWatch paused(go, o.timeout);
  const ProcessResult r = run_process(o);
  EXPECT_EQ(r.end(), RunEnd::Exited);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "found");
}

// Whatever this process blocks or ignores for itself (the stop signals for its signal thread,
// the harmless ones), a child starts with no signal blocked or ignored, so it ends at SIGTERM.
TEST(RunProcess, ChildrenStartWithNoSignalBlockedOrIgnored) {
  sigset_t blocked;
  sigset_t old_mask;
  sigemptyset(&blocked);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&blocked, sig);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_usr1 {};
  struct sigaction old_alrm {};
  ::sigaction(SIGUSR1, &ignore, &old_usr1);
  ::sigaction(SIGALRM, &ignore, &old_alrm);
  const ProcessResult r = run_process(sh("exec grep -E '^Sig(Blk|Ign)' /proc/self/status"));
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(SIGALRM, &old_alrm, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_EQ(r.out.size(), 50u) << r.out;
  EXPECT_EQ(r.out.substr(0, 25), "SigBlk:\t0000000000000000\n");
  // The C library's own signals (32 to SIGRTMIN - 1) are its business: it ignores them itself.
  std::uint64_t ignored = std::stoull(r.out.substr(33, 16), nullptr, 16);
  for (int sig = 32; sig < SIGRTMIN; ++sig) ignored &= ~(std::uint64_t{1} << (sig - 1));
  EXPECT_EQ(ignored, 0u) << r.out;
}

// When a child's work ends (it exits, or something outside kills it), what it started in its
// group ends too: SIGTERM first, SIGKILL for what is still there after the grace. Only a child
// whose work is to start the user's program (the desktop opener) leaves it running.
enum class Runner { Run, Running };
enum class HelperKind { Plain, EndsAtTerm, IgnoresTerm };

struct ChildEnd {
  const char* name;
  Runner runner;
  bool killed_from_outside;
  HelperKind helper;
  bool leaves_programs = false;
};

void PrintTo(const ChildEnd& row, std::ostream* os) { *os << row.name; }

class ChildEnds : public ::testing::TestWithParam<ChildEnd> {};

TEST_P(ChildEnds, EndWhatTheChildStartedInItsGroup) {
  const ChildEnd row = GetParam();
  test::TempDir dir;
  const auto helper_file = dir / "helper.pid";
  const auto leader_file = dir / "leader.pid";
  const auto termed = dir / "termed";
  const std::string helper_body = row.helper == HelperKind::IgnoresTerm ? "trap '' TERM; exec sleep 600"
                                  : row.helper == HelperKind::EndsAtTerm
                                      ? "trap \"touch '" + termed.string() + "'; exit 0\" TERM; while :; do sleep 0.05; done"
                                      : "exec sleep 600";
  const auto helper_script = dir.write("helper.sh", "echo $$ > '" + helper_file.string() + "'\n" + helper_body + "\n");
  ProcessOptions o = sh("/bin/sh '" + helper_script.string() + "' & while [ ! -s '" + helper_file.string() +
                        "' ]; do sleep 0.01; done; echo $$ > '" + leader_file.string() + "'; " +
                        (row.killed_from_outside ? "exec sleep 600" : "exit 0"));
  o.leaves_programs = row.leaves_programs;
  auto kill_leader = [&] {
    const int leader = test::read_pid_file(leader_file);
    if (leader > 0) ::kill(leader, SIGKILL);
  };
  const RunEnd expected = row.killed_from_outside ? RunEnd::Signalled : RunEnd::Exited;
  int helper = 0;
  if (row.runner == Runner::Run) {
    std::thread killer;
    if (row.killed_from_outside) killer = std::thread(kill_leader);
    const ProcessResult r = run_process(o);
    if (killer.joinable()) killer.join();
    EXPECT_EQ(r.end(), expected);
    helper = test::read_pid_file(helper_file);
  } else {
    RunningProcess child(o, [](std::string_view, bool) {});
    if (row.killed_from_outside) kill_leader();
    ASSERT_TRUE(test::eventually([&] { return !child.running(); }));
    EXPECT_EQ(child.exit_code(), row.killed_from_outside ? 128 + SIGKILL : 0);
    helper = test::read_pid_file(helper_file);
    // Ended by the reader, which watches for the child's end: not by terminate() or the end of
    // this object.
    EXPECT_TRUE(test::process_gone_within(helper));
  }
  ASSERT_GT(helper, 0);
  if (row.leaves_programs) {
    EXPECT_FALSE(test::process_gone(helper));
    ::kill(helper, SIGKILL);
    return;
  }
  EXPECT_TRUE(test::process_gone_within(helper));
  if (row.helper == HelperKind::EndsAtTerm) {
    EXPECT_TRUE(std::filesystem::exists(termed)) << "SIGTERM came first";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ChildEnds,
    ::testing::Values(ChildEnd{"run_exits", Runner::Run, false, HelperKind::EndsAtTerm},
                      ChildEnd{"run_killed_from_outside", Runner::Run, true, HelperKind::Plain},
                      ChildEnd{"run_whose_helper_ignores_SIGTERM", Runner::Run, false, HelperKind::IgnoresTerm},
                      ChildEnd{"running_child_exits", Runner::Running, false, HelperKind::EndsAtTerm},
                      ChildEnd{"running_child_killed_from_outside", Runner::Running, true, HelperKind::IgnoresTerm},
                      ChildEnd{"run_that_starts_the_users_program", Runner::Run, false, HelperKind::Plain, true}),
    [](const ::testing::TestParamInfo<ChildEnd>& info) { return std::string(info.param.name); });

// Descriptors of this process reach no child, close-on-exec or not.
TEST(RunProcess, ChildrenGetOnlyTheirThreeStreams) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without O_CLOEXEC
  const std::string probe = "for fd in " + std::to_string(fds[0]) + " " + std::to_string(fds[1]) +
                            "; do [ -e /proc/$$/fd/$fd ] && echo kept $fd; done; echo checked";
  EXPECT_EQ(run_process(sh(probe)).out, "checked\n");
  std::mutex mutex;
  std::string seen;
  {
    RunningProcess child(sh(probe), [&](std::string_view line, bool) {
      std::lock_guard lock(mutex);
      seen += line;
    });
    child.wait_for_output();
  }
  EXPECT_EQ(seen, "checked\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(MinimalEnvironment, BuiltFromNothing) {
  MinimalEnvironment spec{"/usr/bin", "/h", "/t", {{"BLENDER_USER_CONFIG", "/c"}}};
  EXPECT_EQ(minimal_environment(spec), (std::vector<std::string>{"PATH=/usr/bin", "LANG=C.UTF-8", "HOME=/h",
                                                                  "TMPDIR=/t", "BLENDER_USER_CONFIG=/c"}));
  spec.extra = {{"A=B", "x"}};
  EXPECT_THROW(minimal_environment(spec), std::invalid_argument);
}

TEST(RunProcess, OutputIsCappedAndProgramsMustExist) {
  ProcessOptions o = sh("head -c 100000 /dev/zero");
  o.max_output_bytes = 1000;
  ProcessResult r = run_process(o);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out.size(), 1000u);

  ProcessOptions missing;
  missing.argv = {"no-such-program-here"};
  missing.env = std::vector<std::string>{"PATH=/nonexistent"};
  EXPECT_THROW(run_process(missing), ProgramNotFound);
  test::TempDir dir;
  missing.argv = {dir.write("plain", "").string()};  // there, but not a program
  try {
    run_process(missing);
    ADD_FAILURE() << "started a plain file";
  } catch (const ProgramNotFound&) {
    ADD_FAILURE() << "a plain file is no missing program";
  } catch (const ProcessError&) {
  }
  // stdin is /dev/null when nothing is fed.
  EXPECT_EQ(run_process(sh("wc -c")).out, "0\n");
}

// No process or no descriptor for a child is a shortage, whichever way it is started; the
// program stays findable, and nothing of it is left running.
TEST(RunProcess, AStartWithoutResourcesIsAShortageNotAMissingProgram) {
  for (const test::ResourceFault fault : {test::ResourceFault{.call = test::ResourceCall::Spawn, .error = EAGAIN},
                                          test::ResourceFault{.call = test::ResourceCall::Spawn, .error = ENOMEM},
                                          test::ResourceFault{.call = test::ResourceCall::Pipe, .error = EMFILE},
                                          test::ResourceFault{.call = test::ResourceCall::Pipe, .error = ENFILE}}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(fault.call)) + " " + std::strerror(fault.error));
    test::FailingResourceCalls shortage(fault);
    EXPECT_THROW(run_process(sh("exit 0")), ResourceShortage);
    EXPECT_THROW(RunningProcess(sh("exit 0"), [](std::string_view, bool) {}), ResourceShortage);
    ProcessCommandRunner commands;
    EXPECT_THROW(commands.run({"/bin/true"}, 5s), ResourceShortage);
    EXPECT_EQ(running_children(), 0u);
  }
  EXPECT_EQ(run_process(sh("exit 0")).exit_code, 0);
}

TEST(RunningProcess, LinesArriveWhileItRunsAndTerminateEndsTheGroup) {
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> lines;
  auto record = [&](std::string_view line, bool from_stderr) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line, from_stderr);
  };
  test::TempDir dir;
  const auto pid_file = dir / "helper.pid";
  RunningProcess child(sh("echo one; echo two >&2; printf 'no-end'; sh -c 'echo $$ > " + pid_file.string() +
                          "; exec sleep 600' & exec sleep 600"),
                       record);
  auto seen = [&] {
    std::lock_guard lock(mutex);
    return lines.size();
  };
  test::eventually([&] { return seen() >= 2; });
  EXPECT_TRUE(child.running());
  EXPECT_EQ(child.exit_code(), std::nullopt);
  std::string pid_text;
  ASSERT_TRUE(test::eventually([&] {
    if (std::filesystem::exists(pid_file)) pid_text = dir.read("helper.pid");
    return !pid_text.empty() && pid_text.back() == '\n';
  }));
  const pid_t helper = std::stoi(pid_text);
  child.terminate();
  child.wait_for_output();
  EXPECT_FALSE(child.running());
  EXPECT_EQ(child.exit_code(), 128 + SIGKILL);
  EXPECT_TRUE(test::process_gone_within(helper));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, bool>>{{"no-end", false}, {"one\n", false}, {"two\n", true}}));

  RunningProcess quick(sh("exit 4"), [](std::string_view, bool) {});
  quick.wait_for_output();
  test::eventually([&] { return !quick.running(); });
  EXPECT_EQ(quick.exit_code(), 4);
}

// A stop ends every child: a run its caller waits on, a running child that ignores the polite
// signal (a login), and the helpers they started; it reaps them all, and no child starts while
// the stop is held.
TEST(EndChildren, EndsEveryChildAndItsHelpersThenRefusesNewOnes) {
  test::TempDir dir;
  const auto helper_file = dir / "helper.pid";
  const auto login_file = dir / "login.pid";
  // The helper ignores SIGTERM too, and lives on after its leader has gone.
  ProcessResult run_result;
  std::thread runner([&] {
    run_result = run_process(sh("sh -c 'trap \"\" TERM; echo $$ > " + helper_file.string() +
                                "; exec sleep 600' & wait"));
  });
  RunningProcess login(sh("trap '' TERM; echo $$ > " + login_file.string() + "; while :; do sleep 1; done"),
                       [](std::string_view, bool) {});
  const int helper = test::read_pid_file(helper_file);
  const int login_pid = test::read_pid_file(login_file);
  ASSERT_GT(helper, 0);
  ASSERT_GT(login_pid, 0);
  EXPECT_EQ(running_children(), 2u);
  {
    const ChildrenStopped stopped = end_children(300ms, 30s);
    runner.join();
    EXPECT_EQ(stopped.signalled, 2u);
    EXPECT_GE(stopped.killed, 1u);  // the login at least; the run may not have been reaped yet
    EXPECT_EQ(stopped.left, 0u);
    EXPECT_EQ(running_children(), 0u);
    EXPECT_EQ(run_result.term_signal, SIGTERM);
    EXPECT_EQ(run_result.end(), RunEnd::Cancelled);  // the stop's, not a crash of the program
    EXPECT_TRUE(test::process_gone(login_pid));  // reaped
    EXPECT_TRUE(test::process_gone_within(helper));  // killed, and no child of ours to reap
    EXPECT_FALSE(login.running());
    EXPECT_EQ(login.exit_code(), 128 + SIGKILL);
    login.terminate();  // already reaped: nothing more happens
    // Refused as the stop, which callers tell apart from a program that is not there.
    EXPECT_TRUE(children_refused());
    EXPECT_THROW(run_process(sh("true")), ProgramStopping);
    EXPECT_THROW(RunningProcess(sh("true"), [](std::string_view, bool) {}), ProgramStopping);
  }
  EXPECT_FALSE(children_refused());
  EXPECT_TRUE(run_process(sh("exit 0")).ok());
}

TEST(FindExecutable, SearchesThePathList) {
  test::TempDir dir;
  auto tool = dir.write("tool", "#!/bin/sh\n");
  auto plain = dir.write("plain", "");
  ::chmod(tool.c_str(), 0755);
  EXPECT_EQ(find_executable("tool", "/nonexistent:" + dir.path().string()), tool);
  EXPECT_EQ(find_executable("plain", dir.path().string()), std::nullopt);  // not executable
  EXPECT_EQ(find_executable("tool", ""), std::nullopt);
  EXPECT_EQ(find_executable(tool.string(), ""), tool);
  EXPECT_EQ(path_from_envp({"HOME=/h", "PATH=/a:/b"}), "/a:/b");
}

}  // namespace
}  // namespace morvat::platform
