// The program itself, started as a user starts it (headless, a fresh program folder), with one of
// its thread starts failing as they do at a task limit, or stopped by SIGTERM while it starts.
// Every run either serves (and SIGTERM then ends it cleanly) or ends by itself with status 1 in
// seconds, saying what could not start; it never aborts, hangs or keeps a stop waiting. Each run
// has a network namespace of its own, so the fixed port is its own too.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "program_runs.hpp"
#include "support/eventually.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;
using namespace test;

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
  Launch run = start_program(folder, {.env = {"MORVAT_FAIL_THREAD_START=" + std::to_string(row.nth),
                                           std::string("MORVAT_FAIL_THREAD_MODE=") + (row.from_then_on ? "on" : "once")},
                                           .open_files = std::nullopt});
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
  Launch run = start_program(folder);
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
