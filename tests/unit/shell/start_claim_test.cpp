#include "shell/start_claim.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/folder_lock.hpp"
#include "shell/server_thread.hpp"
#include "shell_test_support.hpp"
#include "support/temp_dir.hpp"

namespace morvat::shell {
namespace {

namespace fs = std::filesystem;

// The folders of a start: a program folder that is the user data folder (a development build's
// layout), the application data folder under LOCALAPPDATA.
struct Start {
  test::TempDir dir;
  Locations loc = Locations::under(dir / "program", dir / "program");
  Environment env{Environment::Variables{{"LOCALAPPDATA", (dir / "local").string()}}};
};

// What stands in the way of a start, and what the start then says; every refusal leaves the
// folders exactly as they were, and a start that is not refused holds both folders and the port.
enum class Says { Claimed, AlreadyRunning, PortTaken };

struct InTheWay {
  const char* name;
  bool data_held, app_folder_held, port_held;
  bool fresh;  // no data or application folder yet
  Says says;
};

class StartClaimFacing : public ::testing::TestWithParam<InTheWay> {};

TEST_P(StartClaimFacing, HoldsBothOrSaysWhichAndChangesNothing) {
  const InTheWay row = GetParam();
  Start start;
  if (!row.fresh) {
    start.dir.write("program/data/api_providers.json", "{}");
    start.dir.write("program/data/.api_providers.json.0123456789ab.tmp", "{\"half\"");
    start.dir.write("local/MorvatAI/preferences/prefs.json", "{}");
  }
  // The port: one something listens on at a single address other than 127.0.0.1 (a connection
  // to 127.0.0.1 would not meet it), else 0, which the claim takes a free port for.
  std::optional<test::Listening> other;
  std::uint16_t port = 0;
  if (row.port_held) {
    other.emplace("127.0.0.2", 0);
    port = other->port();
  }
  std::vector<platform::FolderLock> running;
  if (row.data_held) running.push_back(*platform::FolderLock::take(start.loc.data_dir, kLockFileName));
  if (row.app_folder_held) running.push_back(*platform::FolderLock::take(start.dir / "local" / "MorvatAI", kLockFileName));
  const auto before = test::contents_below(start.dir.path());

  if (row.says != Says::Claimed) {
    try {
      StartClaim::take(start.loc, start.env, "0.0.0.0", port);
      ADD_FAILURE() << row.name << ": the claim was had";
    } catch (const StartRefused& refused) {
      EXPECT_EQ(refused.what(), row.says == Says::PortTaken ? port_taken_message(port) : std::string(kAlreadyRunning))
          << row.name;
    }
    EXPECT_EQ(test::changes_between(before, test::contents_below(start.dir.path())), "") << row.name;
    return;
  }
  StartClaim claim = StartClaim::take(start.loc, start.env, "0.0.0.0", port);
  EXPECT_FALSE(platform::FolderLock::take(start.loc.data_dir, kLockFileName)) << row.name;
  EXPECT_FALSE(platform::FolderLock::take(start.dir / "local" / "MorvatAI", kLockFileName)) << row.name;
  // The listener goes to the server; the claim no longer closes it.
  const int listener = claim.hand_over_listener();
  ASSERT_GE(listener, 0);
  EXPECT_EQ(claim.hand_over_listener(), -1);
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size);
  const std::uint16_t held = ntohs(bound.sin_port);
  EXPECT_FALSE(is_port_free(held, std::chrono::milliseconds(350))) << row.name;
  ::close(listener);
  EXPECT_TRUE(is_port_free(held, std::chrono::milliseconds(350))) << row.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StartClaimFacing,
    ::testing::Values(InTheWay{"nothing", false, false, false, false, Says::Claimed},
                      InTheWay{"nothing_in_fresh_folders", false, false, false, true, Says::Claimed},
                      InTheWay{"a_running_instance", true, true, true, false, Says::AlreadyRunning},
                      InTheWay{"its_data_folder_held", true, false, false, false, Says::AlreadyRunning},
                      InTheWay{"the_application_folder_held", false, true, false, false, Says::AlreadyRunning},
                      InTheWay{"another_program_on_the_port", false, false, true, false, Says::PortTaken},
                      InTheWay{"another_program_on_the_port_fresh", false, false, true, true, Says::PortTaken}),
    [](const ::testing::TestParamInfo<InTheWay>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvat::shell
