#include "platform/folder_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace morvat::platform {
namespace {

namespace fs = std::filesystem;

// Whether another process could lock the file now (util-linux flock, which never waits here).
bool free_for_another_process(const fs::path& file) {
  return std::system(("flock -n '" + file.string() + "' true").c_str()) == 0;
}

// Where the lock's folder stands before it is taken, and what taking and abandoning it leave.
struct Start {
  const char* name;
  bool folder_there;
  bool file_there;
};

class FolderLockFrom : public ::testing::TestWithParam<Start> {};

TEST_P(FolderLockFrom, HoldsAgainstEveryOtherTakerUntilItGoesAndAbandonsOnlyWhatItMade) {
  const Start row = GetParam();
  test::TempDir dir;
  const fs::path folder = dir / "user" / "data";
  if (row.folder_there) fs::create_directories(folder);
  if (row.file_there) dir.write("user/data/instance.lock", "");
  const auto before = test::contents_below(dir.path());
  {
    std::optional<FolderLock> lock = FolderLock::take(folder, "instance.lock");
    ASSERT_TRUE(lock);
    EXPECT_TRUE(fs::is_regular_file(folder / "instance.lock"));
    // Another taker, in this process or in another one, finds it held.
    EXPECT_FALSE(FolderLock::take(folder, "instance.lock"));
    EXPECT_FALSE(free_for_another_process(folder / "instance.lock"));
  }
  // Gone with the object, the file left for the next holder.
  EXPECT_TRUE(free_for_another_process(folder / "instance.lock"));
  std::optional<FolderLock> again = FolderLock::take(folder, "instance.lock");
  ASSERT_TRUE(again);
  // A taker that found it held has nothing to abandon.
  std::optional<FolderLock> refused = FolderLock::take(folder, "instance.lock");
  EXPECT_FALSE(refused);
  again->abandon();
  EXPECT_TRUE(free_for_another_process(folder / "instance.lock"));
  if (!row.file_there) {
    // Made by an earlier holder, so this one leaves it; only a start that made it takes it back.
    EXPECT_TRUE(fs::exists(folder / "instance.lock"));
    fs::remove(folder / "instance.lock");
    if (!row.folder_there) fs::remove_all(dir / "user");
    std::optional<FolderLock> fresh = FolderLock::take(folder, "instance.lock");
    ASSERT_TRUE(fresh);
    fresh->abandon();
  }
  EXPECT_EQ(test::changes_between(before, test::contents_below(dir.path())), "") << row.name;
}

INSTANTIATE_TEST_SUITE_P(Folders, FolderLockFrom,
                         ::testing::Values(Start{"nothing", false, false}, Start{"the folder", true, false},
                                           Start{"the lock file", true, true}),
                         [](const ::testing::TestParamInfo<Start>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) c = c == ' ' ? '_' : c;
                           return name;
                         });

// The descriptor closes on exec: a program started while the lock is held does not keep it.
TEST(FolderLock, AChildProgramDoesNotKeepIt) {
  test::TempDir dir;
  std::optional<FolderLock> lock = FolderLock::take(dir.path(), "instance.lock");
  ASSERT_TRUE(lock);
  // The pipe's write end closes on exec too: its end of file says the child runs `sleep`.
  int exec_seen[2];
  ASSERT_EQ(::pipe2(exec_seen, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  ::close(exec_seen[1]);
  char byte = 0;
  EXPECT_EQ(::read(exec_seen[0], &byte, 1), 0);
  ::close(exec_seen[0]);
  lock.reset();
  EXPECT_TRUE(free_for_another_process(dir / "instance.lock"));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(FolderLock, ALinkInTheLockFilesPlaceIsRefused) {
  test::TempDir dir;
  dir.write("elsewhere/instance.lock", "");
  fs::create_directories(dir / "data");
  fs::create_symlink(dir / "elsewhere" / "instance.lock", dir / "data" / "instance.lock");
  EXPECT_THROW(FolderLock::take(dir / "data", "instance.lock"), fs::filesystem_error);
}

}  // namespace
}  // namespace morvat::platform
