// The self-restart: scheduling, and the restart thread's order of work.
#include "update/restart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "core/files.hpp"
#include "fixture.hpp"
#include "support/thread_starts.hpp"

namespace morvat::update {
namespace {

TEST(Restart, DelaysAndTheProgramFile) {
  // Zero selects the default of 3 seconds, while a negative delay is raised to 1.
  EXPECT_EQ(restart_delay_seconds(0), 3);
  EXPECT_EQ(restart_delay_seconds(-5), 1);
  EXPECT_EQ(restart_delay_seconds(1), 1);
  EXPECT_EQ(restart_delay_seconds(10), 10);

  test::TempDir dir;
  // Keeps the plans instead of acting on them, so a successful call can be inspected without the
  // test process being replaced.
  test_support::RecordingRestarter restarter;
  std::vector<std::string> errors;
  RestartSetup setup{dir.path(), {"prog", "--a"}, {}, &restarter,
                     [&](std::string_view line) { errors.emplace_back(line); }};
  // A development checkout has no "main": no restart.
  EXPECT_FALSE(schedule_self_restart(setup, 0));
  // The refusal shows up as a false result and one line to the error callback, not as an
  // exception.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("schedule_self_restart failed: ", 0), 0u);
  dir.write("main", "#!/bin/sh\n");
  EXPECT_FALSE(schedule_self_restart(setup, 0));  // not executable
  ::chmod((dir / "main").c_str(), 0755);
  EXPECT_TRUE(schedule_self_restart(setup, -5));
  // One plan after three calls: neither refused call reached the restarter.
  ASSERT_EQ(restarter.plans.size(), 1u);
  EXPECT_EQ(restarter.plans[0].delay, std::chrono::seconds(1));
  // The first argument becomes the full path of "main" in the program folder, in place of "prog";
  // the arguments after it are kept.
  EXPECT_EQ(restarter.plans[0].argv, (std::vector<std::string>{(dir / "main").string(), "--a"}));
  EXPECT_NE(dir.read("_self_restart.log").find("] restart scheduled\n"), std::string::npos);
}

TEST(Restart, TheThreadStopsTheServerThenExecsTheProgram) {
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::string> events;
  int exit_code = -1;
  // Called from the restart thread as well, so the list is changed under the mutex and the waiting
  // test is woken after each event.
  auto note = [&](std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
    done.notify_all();
  };
  {
    platform::ExecRestarter restarter(
        [&](const fs::path& program, const std::vector<std::string>& argv) {
          note("exec " + program.string() + " " + argv.at(1));
          // The thread's log line takes its reason from errno, hence "No such file or directory"
          // in the expected events.
          errno = ENOENT;  // as a failed execv leaves it
        },
        [&](int code) {
          // Set before the event is noted: the mutex inside note then makes the code visible to
          // the test once it sees "exit".
          exit_code = code;
          note("exit");
        },
        [](std::chrono::milliseconds) {});
    restarter.schedule({.program = "/opt/app/main",
                        .argv = {"/opt/app/main", "--port"},
                        .delay = std::chrono::seconds(3),
                        .stop = [&] { note("stop"); },
                        .log = [&](std::string_view line) { note("log " + std::string(line)); }});
    std::unique_lock lock(mutex);
    // The predicate is checked under the lock, so events noted before the wait begins are not
    // missed. Ten seconds leaves room beyond the plan's three.
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() == 5; }));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"stop", "log starting: /opt/app/main",
                                              "exec /opt/app/main --port",
                                              "log exec failed: /opt/app/main: No such file or directory",
                                              "exit"}));
  EXPECT_EQ(exit_code, 1);

  // Ending the program before the delay is over cancels the restart.
  bool stopped = false;
  {
    platform::ExecRestarter restarter([&](const fs::path&, const std::vector<std::string>&) {},
                                      [](int) {});
    // The hour cannot run out during the test; leaving the block destroys the restarter while the
    // restart is still waiting.
    restarter.schedule({.program = "/opt/app/main", .argv = {"x"}, .delay = std::chrono::hours(1),
                        .stop = [&] { stopped = true; }, .log = {}});
  }
  EXPECT_FALSE(stopped);
}

// A restart that cannot get its thread fails where it is asked for and leaves the one already
// waiting to happen.
TEST(Restart, AScheduleWithoutAThreadLeavesTheWaitingRestart) {
  // The exec callback uses these three from the restart thread, so they are declared before the
  // restarter and outlive it.
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::string> execs;
  platform::ExecRestarter restarter(
      [&](const fs::path& program, const std::vector<std::string>&) {
        std::lock_guard lock(mutex);
        execs.push_back(program.string());
        done.notify_all();
      },
      [](int) {});
  // The 300 ms keep this restart pending while the second one is asked for.
  restarter.schedule({.program = "/opt/app/waiting", .argv = {"x"}, .delay = std::chrono::milliseconds(300),
                      .stop = {}, .log = {}});
  {
    // Thread starts fail only while this object lives, and the first restart already has its
    // thread.
    test::FailingThreadStarts no_threads;
    // The refused plan has no delay, so had it replaced the waiting one, its path would be the one
    // recorded.
    EXPECT_THROW(restarter.schedule({.program = "/opt/app/refused", .argv = {"x"}, .delay = {}, .stop = {}, .log = {}}),
                 std::system_error);
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return !execs.empty(); }));
  EXPECT_EQ(execs, std::vector<std::string>{"/opt/app/waiting"});
}

}  // namespace
}  // namespace morvat::update
