// Listing the backups and rolling back to one.
#include "update/backups.hpp"

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "fixture.hpp"
#include "http/error.hpp"

namespace morvat::update {
namespace {

using test_support::failure;
using test_support::Rig;

// Each test builds its own Rig, lays out files under its data and program folders, calls
// list_update_backups or rollback_update, and compares the JSON answer and, after a rollback, the
// files on disk. A backup is a folder directly under update_backups, and its folder name is what a
// rollback request carries. This helper sets only that name, so a test that wants auto_restart
// sets it itself.
models::RollbackRequest named(std::string name) {
  models::RollbackRequest r;
  r.name = std::move(name);
  return r;
}

TEST(Backups, ListedNewestFirstWithTheirFileCounts) {
  Rig rig;
  EXPECT_EQ(list_update_backups(rig.data()), Json::array());
  const fs::path root = rig.data() / "update_backups";
  rig.dir.write(root / "20260101-080000" / "VERSION", "1");
  rig.dir.write(root / "20260301-080000" / "VERSION", "3");
  rig.dir.write(root / "20260301-080000" / "main", "m");
  rig.dir.write(root / "20260301-080000" / "static" / "a.js", "a");
  rig.dir.write(root / "20260301-080000" / "static" / "b" / "c.js", "c");
  // An empty folder still counts as a backup. It is made last, so an order by folder times would
  // put it first; the expected order follows the names instead.
  fs::create_directories(root / "20260201-080000");
  rig.dir.write(root / "stray.txt", "a plain file is no backup");
  const Json list = list_update_backups(rig.data());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "20260301-080000");
  // Files are counted at every depth and folders are not: VERSION, main, static/a.js and
  // static/b/c.js make 4.
  EXPECT_EQ(list[0]["file_count"], 4);
  EXPECT_GT(list[0]["created_at"].get<double>(), 1e9);
  EXPECT_EQ(list[1]["name"], "20260201-080000");
  EXPECT_EQ(list[2]["file_count"], 1);
}

TEST(Backups, RollbackRestoresTheFrontEndAndTheRootFiles) {
  Rig rig;
  const fs::path root = rig.data() / "update_backups";
  const fs::path backup = root / "20260301-080000";
  rig.dir.write(backup / "VERSION", "1.0.0\n");
  rig.dir.write(backup / "main", "old main");
  rig.dir.write(backup / "static" / "app.js", "old app");
  rig.dir.write(backup / "static" / "css" / "a.css", "old css");
  rig.dir.write(backup / "notes.txt", "placed here by hand");
  rig.dir.write(rig.program() / "VERSION", "2.0.0\n");
  rig.dir.write(rig.program() / "main", "new main");
  rig.dir.write(rig.program() / "static" / "app.js", "new app");
  rig.dir.write(rig.program() / "static" / "added.js", "added by the update");

  models::RollbackRequest request = named("20260301-080000");
  request.auto_restart = true;
  const Json r = rollback_update(*rig.updater, request);
  EXPECT_EQ(r["restored"][0], "static/app.js");
  EXPECT_EQ(r["restored"][1], "static/css/a.css");
  // The two front end files plus VERSION and main; the order of the last two is not pinned.
  EXPECT_EQ(r["restored"].size(), 4u);
  EXPECT_EQ(r["count"], 4);
  EXPECT_EQ(r["skipped"], Json::array({"notes.txt"}));
  EXPECT_EQ(r["restart_required"], true);
  EXPECT_EQ(r["restart_scheduled"], false);  // "old main" is no executable file here
  EXPECT_EQ(files::read(rig.program() / "VERSION"), "1.0.0\n");
  EXPECT_EQ(files::read(rig.program() / "main"), "old main");
  EXPECT_EQ(files::read(rig.program() / "static" / "css" / "a.css"), "old css");
  // The front end is replaced as a whole, not merged, so a file that the backup does not hold
  // disappears.
  EXPECT_FALSE(fs::exists(rig.program() / "static" / "added.js"));
  EXPECT_FALSE(fs::exists(rig.program() / "notes.txt"));
  EXPECT_TRUE(fs::exists(backup / "static" / "app.js"));  // the backup is left as it was

  // "." is the backups folder itself: every file lies one level deeper and is skipped.
  const Json all = rollback_update(*rig.updater, named("."));
  EXPECT_EQ(all["restored"], Json::array());
  // The five files written above, now seen as 20260301-080000/VERSION and so on, which match no
  // restorable path.
  EXPECT_EQ(all["skipped"].size(), 5u);

  // An empty backup rolls back to nothing.
  fs::create_directories(root / "empty");
  // The request still has auto_restart set from the first rollback.
  request.name = "empty";
  EXPECT_EQ(rollback_update(*rig.updater, request),
            Json({{"ok", true}, {"restored", Json::array()}, {"skipped", Json::array()},
                  {"count", 0}, {"restart_required", true}, {"restart_scheduled", false}}));
}

TEST(Backups, RollbackRefusesNamesBeforeTouchingAnything) {
  Rig rig;
  fs::create_directories(rig.data() / "update_backups");
  // The explicit length 3 keeps the NUL inside the name; a plain literal would end at "a" and be a
  // merely unknown name.
  const std::pair<std::string, std::pair<int, std::string>> cases[] = {
      {"", {400, "缺少备份名称"}},
      {"../data", {400, "备份路径不安全"}},
      {"/etc", {400, "备份路径不安全"}},
      {"20990101-000000", {404, "备份不存在"}},
      {std::string("a\0b", 3), {400, "备份路径不安全"}},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(failure([&] { rollback_update(*rig.updater, named(name)); }), expected) << name;
  }
  std::lock_guard held(rig.update_lock);
  // The name is checked before the lock; then the lock refuses.
  EXPECT_EQ(failure([&] { rollback_update(*rig.updater, named("")); }).first, 400);
  // No backup "x" exists, so 409 instead of 404 shows that the lock is tried before the folder is
  // looked up.
  EXPECT_EQ(failure([&] { rollback_update(*rig.updater, named("x")); }),
            std::make_pair(409, std::string("正在更新中，请稍后再试")));
}

}  // namespace
}  // namespace morvat::update
