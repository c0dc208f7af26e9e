// New files that never replace an existing one.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "support/temp_dir.hpp"

namespace morvat::files {
namespace {

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(NewFile, ATakenNameIsNeverReplaced) {
  test::TempDir dir;
  dir.write("a.png", "old");
  // The proposer first offers the taken name, then a free one.
  int asked = 0;
  const std::string name = write_new(dir.path(), [&] { return ++asked == 1 ? "a.png" : "b.png"; }, "new");
  EXPECT_EQ(name, "b.png");
  EXPECT_EQ(dir.read("a.png"), "old");
  EXPECT_EQ(dir.read("b.png"), "new");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.png", "b.png"}));

  // Two writers forced onto one name both keep their files.
  std::vector<std::thread> writers;
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      int tries = 0;
      got[i] = write_new(dir.path(), [&] { return ++tries == 1 ? std::string("same.bin") : "w" + std::to_string(i) + ".bin"; },
                         std::string(1000, static_cast<char>('0' + i)));
    });
  }
  for (auto& t : writers) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(dir.read(got[i]), std::string(1000, static_cast<char>('0' + i)));
  EXPECT_EQ(names_in(dir.path()).size(), 10u);

  // Always taken: an error, and the temporary file is gone.
  EXPECT_THROW(write_new(dir.path(), [] { return "a.png"; }, "x"), std::system_error);
  EXPECT_EQ(names_in(dir.path()).size(), 10u);
}

TEST(NewFile, WrittenInPiecesAndRemovedWhenNeverNamed) {
  test::TempDir dir;
  {
    NewFile file(dir.path());
    file.write("ab");
    file.write("cd");
    EXPECT_EQ(file.size(), 4u);
    EXPECT_EQ(file.claim([] { return "whole.txt"; }), "whole.txt");
  }
  EXPECT_EQ(dir.read("whole.txt"), "abcd");
  {
    NewFile abandoned(dir.path());
    abandoned.write("half");
  }
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"whole.txt"}));
  EXPECT_THROW(NewFile(dir / "missing"), std::system_error);
}

}  // namespace
}  // namespace morvat::files
