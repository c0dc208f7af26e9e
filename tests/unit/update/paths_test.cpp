// Which program files an update may write, and putting a new folder in place of the live one.
#include "update/paths.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace morvat::update {
namespace {

TEST(UpdatePaths, AllowedFiles) {
  for (const char* ok : {"VERSION", "main", "/main", "\\main", "static/js/app.js", "static\\css\\a.css",
                         "static/.hidden", "static/...", "//static/a.js"}) {
    EXPECT_TRUE(update_allowed_file(ok)) << ok;
  }
  for (const char* no : {"static", "static/", "static//a.js", "static/./a.js", "static/../main", "./main",
                         "main/", "Main.py", "version", "STATIC/a.js", "README.md", ""}) {
    EXPECT_FALSE(update_allowed_file(no)) << no;
  }
  EXPECT_FALSE(update_allowed_file(std::string("static/a\0.js", 12)));
  EXPECT_FALSE(update_allowed_file(std::string("main\0", 5)));
}

TEST(UpdatePaths, TargetsStayInTheProgramFolder) {
  test::TempDir dir;
  const fs::path base = dir / "program";
  fs::create_directories(base / "static");
  EXPECT_EQ(safe_update_target(base, "/static/a.js"), base / "static" / "a.js");
  EXPECT_EQ(safe_update_target(base, "main"), base / "main");
  const auto refused = [&](std::string_view path) -> std::string {
    try {
      safe_update_target(base, path);
    } catch (const UpdatePathError& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(refused("static/../main"), "更新文件不在允许范围：static/../main");
  EXPECT_EQ(refused("README.md"), "更新文件不在允许范围：README.md");
  // A link that leads out of the program folder is never written through.
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", base / "static" / "linked");
  EXPECT_EQ(refused("static/linked/x.js"), "更新路径不安全：static/linked/x.js");

  EXPECT_EQ(safe_static_dir(base, base / "static"), base / "static");
  EXPECT_THROW(safe_static_dir(base, dir / "elsewhere"), std::runtime_error);
}

TEST(UpdatePaths, PuttingInPlaceKeepsWhatWasLive) {
  test::TempDir dir;
  dir.write("static/old.js", "old");
  // Nothing to put in: the live folder stays as it was.
  EXPECT_ANY_THROW(put_in_place(dir / "static.update_new", dir / "static", dir / "static.update_old"));
  EXPECT_EQ(dir.read("static/old.js"), "old");

  // The two folders trade names: the former live one waits where the new one was.
  dir.write("static.update_new/new.js", "new");
  put_in_place(dir / "static.update_new", dir / "static", dir / "static.update_old");
  EXPECT_EQ(dir.read("static/new.js"), "new");
  EXPECT_EQ(dir.read("static.update_new/old.js"), "old");
  EXPECT_FALSE(fs::exists(dir / "static.update_old"));
  // Without anything live, the new one is renamed in.
  put_in_place(dir / "static.update_new", dir / "elsewhere", dir / "unused");
  EXPECT_EQ(dir.read("elsewhere/old.js"), "old");

  // A start after an older program's swap that stopped half-way finds the newest former folder.
  dir.write("static.update_old-1/older.js", "older");
  dir.write("static.update_old-2/old.js", "old");
  fs::remove_all(dir / "static");
  EXPECT_TRUE(recover_static_folder(dir.path(), dir / "static"));
  EXPECT_EQ(dir.read("static/old.js"), "old");
  EXPECT_FALSE(recover_static_folder(dir.path(), dir / "static"));
}

TEST(UpdatePaths, CopiesKeepTimesAndFollowNoLinks) {
  test::TempDir dir;
  dir.write("tree/a.txt", "a");
  dir.write("tree/sub/b.txt", "b");
  dir.write("secret", "s");
  fs::create_symlink(dir / "secret", dir / "tree" / "link");
  const auto old = fs::last_write_time(dir / "tree" / "sub" / "b.txt") - std::chrono::hours(48);
  fs::last_write_time(dir / "tree" / "sub" / "b.txt", old);
  copy_tree(dir / "tree", dir / "copy");
  EXPECT_EQ(fs::last_write_time(dir / "copy" / "sub" / "b.txt"), old);
  EXPECT_TRUE(fs::is_symlink(dir / "copy" / "link"));
  EXPECT_EQ(count_files(dir / "copy"), 3u);
  const auto walked = walk_files(dir / "copy");
  EXPECT_EQ(walked.back(), "sub/b.txt");  // a folder's own files come before its sub-folders'
}

}  // namespace
}  // namespace morvat::update
