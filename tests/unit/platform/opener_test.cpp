// The desktop opener's failures as a reply quotes them: the helper program by its name, never by
// its path on this machine.
#include "platform/opener.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/command_runner.hpp"
#include "support/temp_dir.hpp"

namespace morvat::platform {
namespace {

namespace fs = std::filesystem;

TEST(SystemOpener, AHelperThatFailsIsNamedWithoutItsPath) {
  test::TempDir bin;
  const fs::path gio = bin.write("gio", "#!/bin/sh\nexit 4\n");
  fs::permissions(gio, fs::perms::owner_all);
  ProcessCommandRunner commands;
  SystemOpener opener(commands, bin.path().string());
  try {
    opener.open_folder(bin.path());
    ADD_FAILURE() << "no failure";
  } catch (const OpenError& e) {
    EXPECT_EQ(std::string(e.what()), "gio exited with status 4");
  }
}

}  // namespace
}  // namespace morvat::platform
