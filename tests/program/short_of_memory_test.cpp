// The program itself while its allocations fail (the preload module of
// support/allocation_failures.hpp, one call in N failing while a file exists): requests made
// meanwhile are answered, refused (503) or closed, the process goes on, and once memory is back
// every request is answered as before; a stop under the failures ends it with status 0.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "program_runs.hpp"
#include "support/eventually.hpp"
#include "support/http_test_client.hpp"
#include "support/temp_dir.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;
using namespace test;

constexpr std::uint16_t kPort = 3000;  // the program's fixed port, in its own network

// A static page, quick routes and pool routes: the engine's paths for a reply.
const std::vector<std::string> kTargets = {"/img2img-lite", "/api/app-info", "/api/history", "/api/canvases",
                                           "/api/config", "/no-such-page"};

// The status of a reply to GET `target` on a fresh connection; 0 when none came whole.
int status_of(const std::string& target, int timeout_ms) {
  try {
    const HttpReply reply = http_request(kPort, "GET", target, {}, {}, {.bind_address = "", .timeout_ms = timeout_ms});
    return reply.complete ? reply.status : 0;
  } catch (const std::exception&) {
    return 0;  // no connection
  }
}

// The statuses of one round over kTargets from a thread in the program's network (0: no reply).
std::vector<int> one_round(int pid) {
  std::vector<int> statuses;
  std::thread client([&] {
    if (!join_network_of(pid)) return;
    for (const std::string& target : kTargets) statuses.push_back(status_of(target, 30000));
  });
  client.join();
  return statuses;
}

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Opens the failure window at one call in `every`, keeps `clients` clients asking for a while,
// then closes it and waits until the module says so.
void storm(Launch& run, const ProgramFolder& folder, const fs::path& window, int every, int disarmed_before) {
  files::write_atomic(window, std::to_string(every));
  std::atomic<int> asked{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      if (!join_network_of(run.pid)) return;
      for (int k = 0; k < 30 && !run.ended(); ++k) {
        // Whatever comes (an answer, a 503, a closed connection) is allowed while memory is short.
        (void)status_of(kTargets[(i + k) % kTargets.size()], 10000);
        ++asked;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  fs::remove(window);
  // The module looks at the file as the program allocates: requests make it look.
  EXPECT_TRUE(eventually([&] {
    (void)one_round(run.pid);
    return count_of(folder.output_text(), "[allocation-failures] disarmed") > disarmed_before;
  })) << folder.output_text();
  EXPECT_GT(asked.load(), 0);
}

TEST(ShortOfMemory, EveryRequestIsAnsweredOnceMemoryIsBackAndAStopUnderItEndsCleanly) {
  if (!private_network_available()) GTEST_SKIP() << "needs a private network namespace (unshare -rn, ip)";
  TempDir control;
  const fs::path window = control / "fail-allocations";
  ProgramFolder folder;
  Launch run = start_program(folder, {.env = {"MORVAT_FAIL_ALLOC_WHILE=" + window.string()},
                                      .open_files = std::nullopt,
                                      .allocation_failures = true});
  ASSERT_TRUE(serving(run, folder)) << describe(run) << "\n" << folder.output_text();
  const std::vector<int> before = one_round(run.pid);
  ASSERT_EQ(before.size(), kTargets.size()) << "cannot join the program's network here";
  for (int status : before) ASSERT_NE(status, 0) << folder.output_text();

  int windows = 0;
  for (const int every : {7, 101, 1009, 3}) {
    SCOPED_TRACE("one allocation in " + std::to_string(every) + " failing");
    storm(run, folder, window, every, windows++);
    ASSERT_FALSE(run.ended()) << describe(run) << "\n" << folder.output_text();
    // Memory is back: every request is answered as before, on fresh connections, twice over
    // (a deaf listener or a connection left hanging shows here).
    for (int round = 0; round < 2; ++round) EXPECT_EQ(one_round(run.pid), before) << folder.output_text();
  }

  // The stop while allocations fail: status 0, as any stop.
  files::write_atomic(window, "7");
  // The module looks at the file as the program allocates: requests make it look (an idle
  // program may allocate nothing for a long while).
  ASSERT_TRUE(eventually([&] {
    if (count_of(folder.output_text(), "[allocation-failures] armed") > windows) return true;
    (void)one_round(run.pid);
    return count_of(folder.output_text(), "[allocation-failures] armed") > windows;
  })) << folder.output_text();
  ::kill(run.pid, SIGTERM);
  const bool stopped = eventually([&] { return run.ended(); }, kStop);
  if (!stopped) kill_run(run);
  ASSERT_TRUE(stopped) << "SIGTERM did not end it\n" << folder.output_text();
  EXPECT_EQ(describe(run), "exit 0") << folder.output_text();
}

}  // namespace
}  // namespace morvat
