/*
 * Checks how a launch log entry is written, which folder receives it and which folder is derived
 * from the program's first argument. The log is given an ordered list of folders and goes through
 * them afresh for every entry, so one log may leave entries in several files. The tests therefore
 * use real folders in a temporary directory, block, add or fill them between writes, and read the
 * files back to see where each entry landed.
 */
#include "shell/launch_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/time.hpp"
#include "support/file_faults.hpp"
#include "support/temp_dir.hpp"

namespace morvat::shell {
namespace {

namespace fs = std::filesystem;
using timeutil::Clock;

TEST(LaunchLogEntry, StampsAndLineEnds) {
  // The expected stamp comes from the same instant through the same local-time formatting, so the
  // cases hold in whatever time zone the test runs.
  const Clock::time_point whole = Clock::from_time_t(1797000000);
  const std::string stamp = timeutil::format_local(whole, "%Y-%m-%d %H:%M:%S");
  // Message line ends are brought to CR LF without doubling those that have it already: a lone
  // line feed gains a carriage return, "\r\n" stays as it is. An empty message still gives a full
  // entry, stamp and line end included.
  struct Case {
    Clock::time_point at;
    std::string msg;
    std::string expected;
  } cases[] = {
      {whole + std::chrono::microseconds(123456), "step", "[" + stamp + ".123456] step\r\n"},
      {whole, "no fraction at zero", "[" + stamp + "] no fraction at zero\r\n"},
      {whole, "trace\nline 2\r\nline 3", "[" + stamp + "] trace\r\nline 2\r\nline 3\r\n"},
      {whole, "", "[" + stamp + "] \r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(launch_log_entry(c.msg, c.at), c.expected) << c.msg;
}

TEST(LaunchLog, EachEntryGoesToTheFirstFolderThatTakesIt) {
  // A file standing where a folder should be blocks that folder; the log never creates one.
  struct Case {
    const char* name;
    bool block_exe;
    bool block_home;
    bool block_temp;
    const char* lands_in;  // nullptr: nowhere
  } cases[] = {
      {"program folder usable", false, false, false, "exe"},
      {"program folder blocked", true, false, false, "home"},
      {"program and home blocked", true, true, false, "temp"},
      {"all blocked", true, true, true, nullptr},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    for (const auto& [name, blocked] :
         {std::pair{"exe", c.block_exe}, {"home", c.block_home}, {"temp", c.block_temp}}) {
      if (blocked) {
        dir.write(name, "a file in the way");
      } else {
        fs::create_directories(dir / name);
      }
    }
    LaunchLog log({dir / "exe", dir / "home", dir / "temp"});
    log.write("hello");
    log.write("again");
    for (const char* folder : {"exe", "home", "temp"}) {
      const fs::path file = dir / folder / LAUNCH_LOG_NAME;
      // The null check comes first because building a std::string from a null pointer is
      // undefined; with nullptr the file is expected in none of the three folders.
      const bool expected = c.lands_in && std::string(c.lands_in) == folder;
      ASSERT_EQ(fs::exists(file), expected) << c.name << ": " << folder;
      if (expected) {
        const std::string text = dir.read(fs::path(folder) / LAUNCH_LOG_NAME);
        EXPECT_NE(text.find("] hello\r\n["), std::string::npos) << c.name;
        EXPECT_TRUE(text.ends_with("] again\r\n")) << c.name;
      }
    }
  }
}

TEST(LaunchLog, AFolderThatBecomesUsableTakesTheNextEntry) {
  test::TempDir dir;
  fs::create_directories(dir / "home");
  LaunchLog log({dir / "exe", dir / "home"});
  log.write("first");  // no program folder yet: home
  fs::create_directories(dir / "exe");
  log.write("second");
  EXPECT_NE(dir.read("home/morvat-ai-crash.log").find("first"), std::string::npos);
  const std::string exe = dir.read("exe/morvat-ai-crash.log");
  EXPECT_NE(exe.find("second"), std::string::npos);
  // The earlier entry stays in the home file; a better folder turning up does not move or copy
  // what was already written.
  EXPECT_EQ(exe.find("first"), std::string::npos);
}

TEST(LaunchLog, AnEntryCutByAFullDiskGoesWholeToTheNextFolder) {
  test::TempDir dir;
  fs::create_directories(dir / "exe");
  fs::create_directories(dir / "home");
  LaunchLog log({dir / "exe", dir / "home"});
  log.write("first");
  {
    // The fault is limited to paths under exe, so the home folder still takes the entry, and to
    // this block, so the later entry finds a working disk again.
    test::FailingFileCalls full({.call = test::FileCall::Write, .path_part = "/exe/",
                                 .error = ENOSPC, .bytes_first = 5});
    log.write("cut");
  }
  log.write("last");
  const std::string exe = dir.read(fs::path("exe") / LAUNCH_LOG_NAME);
  // Two whole entries, nothing of the cut one.
  EXPECT_EQ(std::count(exe.begin(), exe.end(), '['), 2) << exe;
  EXPECT_NE(exe.find("] first\r\n["), std::string::npos) << exe;
  EXPECT_TRUE(exe.ends_with("] last\r\n")) << exe;
  EXPECT_TRUE(dir.read(fs::path("home") / LAUNCH_LOG_NAME).ends_with("] cut\r\n"));
}

TEST(ExeDir, AbsoluteFolderOfTheFirstArgument) {
  EXPECT_EQ(exe_dir_of({"/opt/morvat/bin/morvat", "--x"}), fs::path("/opt/morvat/bin"));
  // A relative first argument is resolved against the current directory, and with no arguments at
  // all the current directory itself is the answer.
  EXPECT_EQ(exe_dir_of({"bin/morvat"}), fs::current_path() / "bin");
  EXPECT_EQ(exe_dir_of({}), fs::current_path());
}

}  // namespace
}  // namespace morvat::shell
