// The stamp of a kept reading and the one settling rule.
#include "core/file_stamp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "core/files.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace morvat::files {
namespace {

TEST(FileStamp, ARewriteThatPutsTheTimesBackStillChangesTheStamp) {
  test::TempDir dir;
  const auto file = dir / "doc.json";
  write_atomic(file, "[1]");
  const std::optional<Stamp> before = stamp(file);
  ASSERT_TRUE(before);
  // Once the change time has moved on, the rewrite below gets a later one.
  ASSERT_TRUE(test::eventually([&] { return now_ns() - before->ctime_ns > 2 * kFineTimeStepNs; }));
  struct ::stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "[2]", 3, 0), 3);
  ::close(fd);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const std::optional<Stamp> after = stamp(file);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->mtime_ns, before->mtime_ns);
  EXPECT_EQ(after->size, before->size);
  EXPECT_NE(*after, *before);
}

TEST(FileStamp, ASettledStampLiesAStepBeforeTheReadingOnItsFileSystem) {
  test::TempDir dir;
  const auto file = dir / "doc.json";
  write_atomic(file, "[]");
  const Stamp s = *stamp(file);
  struct ::statfs fs {};
  ASSERT_EQ(::statfs(file.c_str(), &fs), 0);
  const std::int64_t step = time_step_ns(s.dev);
  EXPECT_TRUE(step == kFineTimeStepNs || step == kCoarseTimeStepNs);
  if (fs.f_type == 0xEF53 || fs.f_type == 0x01021994 || fs.f_type == 0x794C7630) {
    EXPECT_EQ(step, kFineTimeStepNs);
  }
  const std::int64_t latest = std::max(s.mtime_ns, s.ctime_ns);
  EXPECT_FALSE(settled(s, latest + step));
  EXPECT_TRUE(settled(s, latest + step + 1));
  // A time put ahead (a file from a machine whose clock runs ahead) keeps it unsettled.
  Stamp ahead = s;
  ahead.mtime_ns = latest + 10 * step;
  EXPECT_FALSE(settled(ahead, latest + step + 1));
  // A device whose file system was not learnt takes the coarse step.
  Stamp unknown = s;
  unknown.dev = ~std::uint64_t{0};
  EXPECT_EQ(time_step_ns(unknown.dev), kCoarseTimeStepNs);
  EXPECT_FALSE(settled(unknown, latest + kCoarseTimeStepNs));
}

}  // namespace
}  // namespace morvat::files
