// The program started under a limit of open files: it raises its soft limit to the hard one, and
// either serves (SIGTERM then ends it cleanly) or, with too few to serve, ends by itself with
// status 1 in seconds, saying so. It never listens without serving.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

#include "program_runs.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;
using namespace test;

struct OpenFiles {
  rlim_t soft, hard;
  bool serves;
};

void PrintTo(const OpenFiles& row, std::ostream* os) { *os << "open files " << row.soft << ":" << row.hard; }

// The soft limit of "Max open files" in /proc/<pid>/limits.
std::optional<std::uint64_t> soft_open_files(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::uint64_t soft = 0;
    if (fields >> soft) return soft;
  }
  return std::nullopt;
}

class StartUnderAFileLimit : public ::testing::TestWithParam<OpenFiles> {};

TEST_P(StartUnderAFileLimit, RaisesItThenServesOrEndsWithOneSayingWhy) {
  if (!private_network_available()) GTEST_SKIP() << "needs a private network namespace (unshare -rn, ip)";
  const OpenFiles row = GetParam();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  if (now.rlim_max < row.hard) GTEST_SKIP() << "the hard limit here is " << now.rlim_max;
  ProgramFolder folder;
  Launch run = start_program(folder, {.env = {}, .open_files = rlimit{row.soft, row.hard}});
  ASSERT_TRUE(decided(run, folder)) << "neither served nor ended\n" << folder.output_text();
  const std::string output = folder.output_text();
  if (!row.serves) {
    EXPECT_EQ(describe(run), "exit 1") << output;
    EXPECT_NE(output.find("文件描述符不足"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(folder.marker()));
    return;
  }
  ASSERT_FALSE(run.ended()) << describe(run) << "\n" << output;
  EXPECT_EQ(soft_open_files(run.pid), row.hard);
  ASSERT_TRUE(stop_run(run)) << "SIGTERM did not end it\n" << folder.output_text();
  EXPECT_EQ(describe(run), "exit 0") << folder.output_text();
  EXPECT_FALSE(fs::exists(folder.marker()));
}

INSTANTIATE_TEST_SUITE_P(Limits, StartUnderAFileLimit,
                         ::testing::Values(OpenFiles{10, 10, false}, OpenFiles{64, 64, false},
                                           OpenFiles{320, 320, true}, OpenFiles{1024, 1024, true},
                                           OpenFiles{10, 4096, true}, OpenFiles{1024, 8192, true}),
                         [](const ::testing::TestParamInfo<OpenFiles>& info) {
                           return std::to_string(info.param.soft) + "_of_" + std::to_string(info.param.hard);
                         });

}  // namespace
}  // namespace morvat
