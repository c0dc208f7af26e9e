// The start-up move of asset-library files into their category folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/locations.hpp"
#include "libraries/asset_library.hpp"
#include "libraries/asset_library_items.hpp"
#include "libraries/asset_library_migration.hpp"
#include "media/store.hpp"
#include "support/file_faults.hpp"
#include "support/temp_dir.hpp"

namespace morvat::libraries {
namespace {

namespace fs = std::filesystem;

Json item(const std::string& url) { return Json{{"id", "asset_1"}, {"name", "n"}, {"url", url}, {"kind", "image"}, {"created_at", 1}}; }

struct Migration : ::testing::Test {
  test::TempDir dir;
  Locations loc = Locations::under(dir / "program", dir / "user");
  std::vector<std::string> lines;
  void SetUp() override {
    fs::create_directories(loc.asset_library_dir);
    fs::create_directories(loc.data_dir);
  }
  void store(const Json& doc) { files::write_atomic(loc.asset_library_path, json::dump_pretty(doc, 2)); }
  Json run() {
    AssetLibraryStore s(loc, nullptr);
    migrate_asset_library_into_dirs(s, loc, [this](std::string_view l) { lines.emplace_back(l); }, pending_copies(loc));
    return json::parse(*files::read(loc.asset_library_path));
  }
  // An older-layout library of `n` items in two image categories, their files in the library folder.
  void older_layout(int n) {
    Json doc = default_asset_library();
    Json& cats = doc["libraries"][0]["categories"];
    for (int i = 0; i < n; ++i) {
      const std::string name = "lib_" + std::to_string(100000000000 + i) + "_p.png";
      file(name);
      cats[i % 2]["items"].push_back(item("/assets/library/" + name));
    }
    store(doc);
  }
  // The URLs of items that serve no file, and the folders of the library folder.
  std::vector<std::string> unserved(const Json& doc) const {
    std::vector<std::string> out;
    for (const Json& c : doc["libraries"][0]["categories"]) {
      for (const Json& i : c["items"]) {
        const std::string url = i["url"];
        const auto path = media::output_file_from_url(loc, url);
        if (!path || !fs::is_regular_file(*path)) out.push_back(url);
      }
    }
    return out;
  }
  std::set<std::string> folders() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(loc.asset_library_dir)) {
      if (e.is_directory()) out.insert(e.path().filename().string());
    }
    return out;
  }
  void file(const std::string& rel) { dir.write(fs::relative(loc.asset_library_dir / rel, dir.path()), "x"); }
};

TEST_F(Migration, OlderLayoutMovesOnceAndThenChangesNothing) {
  file("lib_aaaaaaaaaaaa_a.png");
  file("lib_bbbbbbbbbbbb_椅子.png");
  file("lib_cccccccccccc_v.mp4");
  file("场景/lib_dddddddddddd_d.png");  // already in place
  file("lib_dddddddddddd_d.png");
  Json doc = default_asset_library();
  Json& cats = doc["libraries"][0]["categories"];
  cats[0]["items"] = Json::array({item("/assets/library/lib_aaaaaaaaaaaa_a.png?v=3"),
                                  item("/assets/library/%E6%A4%85%E5%AD%90.png"),
                                  item("/assets/library/lib_bbbbbbbbbbbb_%E6%A4%85%E5%AD%90.png"),
                                  item("https://example.com/x.png")});
  cats[1]["dir"] = "场景";  // its folder exists already, with another file of that name
  cats[1]["items"] = Json::array({item("/assets/library/lib_dddddddddddd_d.png")});
  cats[2]["items"] = Json::array({item("/assets/library/lib_cccccccccccc_v.mp4")});
  store(doc);
  const Json after = run();
  const Json& c = after["libraries"][0]["categories"];
  EXPECT_EQ(c[0]["dir"], "角色");
  EXPECT_EQ(c[1]["dir"], "场景");
  EXPECT_FALSE(c[2].contains("dir"));
  EXPECT_EQ(c[0]["items"][0]["url"], "/assets/library/%E8%A7%92%E8%89%B2/lib_aaaaaaaaaaaa_a.png");
  EXPECT_EQ(c[0]["items"][1]["url"], "/assets/library/%E6%A4%85%E5%AD%90.png");  // no such file
  EXPECT_EQ(c[0]["items"][2]["url"], "/assets/library/%E8%A7%92%E8%89%B2/lib_bbbbbbbbbbbb_%E6%A4%85%E5%AD%90.png");
  ASSERT_EQ(c[0]["items"].size(), 4u);
  EXPECT_EQ(c[0]["items"][3]["url"], "https://example.com/x.png");
  // Its own file, under a fresh name beside the other one (never moved over it).
  EXPECT_EQ(c[1]["items"][0]["url"], "/assets/library/%E5%9C%BA%E6%99%AF/lib_dddddddddddd_d_2.png");
  EXPECT_TRUE(fs::exists(loc.asset_library_dir / "场景/lib_dddddddddddd_d.png"));
  EXPECT_TRUE(fs::exists(loc.asset_library_dir / "场景/lib_dddddddddddd_d_2.png"));
  EXPECT_FALSE(fs::exists(loc.asset_library_dir / "lib_dddddddddddd_d.png"));
  EXPECT_TRUE(fs::exists(loc.asset_library_dir / "lib_cccccccccccc_v.mp4"));
  EXPECT_TRUE(fs::exists(loc.asset_library_dir / "角色/lib_aaaaaaaaaaaa_a.png"));

  const auto stamp = fs::last_write_time(loc.asset_library_path);
  run();
  EXPECT_EQ(fs::last_write_time(loc.asset_library_path), stamp);  // a second start writes nothing
}

// Items that name one file each keep a picture of their own: the first takes the file into its
// folder, the others a second copy (a second name of it) in theirs, also where an earlier tidy-up
// left them naming a file that another item took. What no item names is left nowhere.
TEST_F(Migration, ItemsThatNameOneFileEachKeepAPictureOfTheirOwn) {
  file("lib_aaaaaaaaaaaa_a.png");
  file("场景/lib_bbbbbbbbbbbb_b.png");  // taken there by another item at an earlier start
  Json doc = default_asset_library();
  Json& cats = doc["libraries"][0]["categories"];
  cats[0]["items"] = Json::array({item("/assets/library/lib_aaaaaaaaaaaa_a.png"),
                                  item("/assets/library/lib_aaaaaaaaaaaa_a.png?v=2"),
                                  item("/assets/library/lib_bbbbbbbbbbbb_b.png")});
  cats[1]["dir"] = "场景";
  cats[1]["items"] = Json::array({item("/assets/library/lib_aaaaaaaaaaaa_a.png"),
                                  item("/assets/library/%E5%9C%BA%E6%99%AF/lib_bbbbbbbbbbbb_b.png")});
  store(doc);
  const Json after = run();
  EXPECT_EQ(unserved(after), std::vector<std::string>{});
  std::set<std::string> urls;
  std::size_t items = 0;
  for (const Json& c : after["libraries"][0]["categories"]) {
    for (const Json& i : c["items"]) {
      urls.insert(i["url"].get<std::string>());
      ++items;
    }
  }
  EXPECT_EQ(urls.size(), items);  // no two items share a file
  EXPECT_FALSE(fs::exists(loc.asset_library_dir / "lib_aaaaaaaaaaaa_a.png"));
  const auto stamp = fs::last_write_time(loc.asset_library_path);
  run();
  EXPECT_EQ(fs::last_write_time(loc.asset_library_path), stamp);
}

TEST_F(Migration, ARunCutShortIsRepaired) {
  file("角色/lib_aaaaaaaaaaaa_a.png");
  Json doc = default_asset_library();
  doc["libraries"][0]["categories"][0]["dir"] = "角色";
  doc["libraries"][0]["categories"][0]["items"] = Json::array({item("/assets/library/lib_aaaaaaaaaaaa_a.png")});
  store(doc);
  EXPECT_EQ(run()["libraries"][0]["categories"][0]["items"][0]["url"],
            "/assets/library/%E8%A7%92%E8%89%B2/lib_aaaaaaaaaaaa_a.png");
}

TEST_F(Migration, FolderNamesAndOddDirs) {
  Json doc = default_asset_library();
  Json& cats = doc["libraries"][0]["categories"];
  cats.push_back(Json{{"id", "x"}, {"name", "角色"}, {"type", "image"}, {"items", Json::array()}});
  cats.push_back(Json{{"id", "s"}, {"name", "S"}, {"type", "image"}, {"dir", "/sl/"}, {"items", Json::array()}});
  cats.push_back(Json{{"id", "b"}, {"name", "B"}, {"type", ""}, {"dir", " / "}, {"items", Json::array()}});
  store(doc);
  const Json after = run();
  const Json& c = after["libraries"][0]["categories"];
  EXPECT_EQ(c[4]["dir"], "角色_2");
  EXPECT_EQ(c[5]["dir"], "/sl/");
  EXPECT_TRUE(fs::is_directory(loc.asset_library_dir / "sl"));
  EXPECT_EQ(c[6]["dir"], " / ");
}

// A run cut at many moments (every rename from the k-th on fails, as after a kill: the moves, the
// take-back and the saves): the next start serves every item from one folder per category.
TEST_F(Migration, ARunCutAtAnyMomentIsFinishedByTheNextStart) {
  const std::set<std::string> want_folders = {".pending", "角色", "场景", "生成图片"};
  for (const int k : {0, 1, 2, 1000, 2500, 4000, 4001, 4002}) {
    SCOPED_TRACE(k);
    fs::remove_all(loc.asset_library_dir);
    fs::create_directories(loc.asset_library_dir);
    older_layout(4000);
    {
      lines.clear();
      test::FailingFileCalls cut({.call = test::FileCall::Rename, .path_part = "", .error = EIO, .skip = k});
      run();
    }
    if (k == 1000 || k == 2500) {
      // Cut among the moves: its save fails, and so does the take-back of what it moved, which it says.
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("资产库分组整理：撤回搬运 "); }));
    }
    const Json after = run();
    EXPECT_EQ(unserved(after), std::vector<std::string>());
    EXPECT_EQ(after["libraries"][0]["categories"][0]["dir"], "角色");
    EXPECT_EQ(after["libraries"][0]["categories"][1]["dir"], "场景");
    EXPECT_EQ(folders(), want_folders);
  }
}

// A disk full at the start: the tidy-up leaves no folder, yet the copies a killed run left pending
// are settled; with room again the next start does the tidy-up.
TEST_F(Migration, AFullDiskAtTheStartLeavesNoFolderAndStillSettlesPendingCopies) {
  older_layout(10);
  file(".pending/lib_0123456789ab_gone.png");  // named by no item: never answered
  const std::string before = *files::read(loc.asset_library_path);
  {
    test::FailingFileCalls full({.call = test::FileCall::Write, .path_part = "asset_library.json", .error = ENOSPC});
    EXPECT_EQ(run().dump(), json::parse(before).dump());
  }
  EXPECT_EQ(folders(), std::set<std::string>{".pending"});
  EXPECT_EQ(pending_copies(loc), std::vector<fs::path>());
  const Json after = run();
  EXPECT_EQ(unserved(after), std::vector<std::string>());
  EXPECT_EQ(folders(), (std::set<std::string>{".pending", "角色", "场景", "生成图片"}));
}

}  // namespace
}  // namespace morvat::libraries
