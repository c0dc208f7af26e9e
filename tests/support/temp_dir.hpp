#pragma once
// A fresh folder under the system temporary directory, removed with everything in it when the
// object goes away.
//   morvat::test::TempDir dir;
//   auto file = dir.write("a/b.txt", "data");   // parents are created
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace morvat::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

  // Writes `data` to path()/rel (creating folders) and returns the full path.
  std::filesystem::path write(const std::filesystem::path& rel, std::string_view data) const;
  // Reads path()/rel whole; throws when it cannot.
  std::string read(const std::filesystem::path& rel) const;

 private:
  std::filesystem::path path_;
};

// What a reader that keeps readings by a file's stamp (device, inode, size, time) cannot tell from
// the stamp: `begin_tick` gives the file a time a minute ahead, so every reading made meanwhile lies
// within its clock tick; `rewrite_in_tick` then writes `data` over it in place (as long as what it
// holds, the same inode) and gives it that same time again, as a second write within one clock
// tick leaves it.
void begin_tick(const std::filesystem::path& file);
void rewrite_in_tick(const std::filesystem::path& file, std::string_view data);

// Every entry below `root` (folders too) as a path relative to it: what a test compares to show
// that a failed request left nothing behind. Empty when `root` does not exist.
std::set<std::string> entries_below(const std::filesystem::path& root);

// The same with what each entry holds (a file its bytes, a link "-> <target>", a folder "/"),
// links not followed: what a test compares to show that a tree is exactly as it was.
std::map<std::string, std::string> contents_below(const std::filesystem::path& root);

// What differs between two such listings, one line per entry ("+ x" made, "- x" gone, "~ x"
// changed); "" when they are equal.
std::string changes_between(const std::map<std::string, std::string>& before,
                            const std::map<std::string, std::string>& after);

}  // namespace morvat::test
