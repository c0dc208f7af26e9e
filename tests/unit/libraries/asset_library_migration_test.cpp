// The start-up move of asset-library files into their category folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/locations.hpp"
#include "libraries/asset_library.hpp"
#include "libraries/asset_library_migration.hpp"
#include "support/temp_dir.hpp"

namespace morvat::libraries {
namespace {

namespace fs = std::filesystem;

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
    migrate_asset_library_into_dirs(s, loc, [this](std::string_view l) { lines.emplace_back(l); });
    return json::parse(*files::read(loc.asset_library_path));
  }
  void file(const std::string& rel) { dir.write(fs::relative(loc.asset_library_dir / rel, dir.path()), "x"); }
};

Json item(const std::string& url) { return Json{{"id", "asset_1"}, {"name", "n"}, {"url", url}, {"kind", "image"}, {"created_at", 1}}; }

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
  cats[1]["dir"] = "场景";  // its folder exists already, with a copy of the file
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
  EXPECT_EQ(c[1]["items"][0]["url"], "/assets/library/%E5%9C%BA%E6%99%AF/lib_dddddddddddd_d.png");
  EXPECT_TRUE(fs::exists(loc.asset_library_dir / "lib_dddddddddddd_d.png"));  // not moved over the copy
  EXPECT_TRUE(fs::exists(loc.asset_library_dir / "lib_cccccccccccc_v.mp4"));
  EXPECT_TRUE(fs::exists(loc.asset_library_dir / "角色/lib_aaaaaaaaaaaa_a.png"));

  const auto stamp = fs::last_write_time(loc.asset_library_path);
  run();
  EXPECT_EQ(fs::last_write_time(loc.asset_library_path), stamp);  // a second start writes nothing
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

}  // namespace
}  // namespace morvat::libraries
