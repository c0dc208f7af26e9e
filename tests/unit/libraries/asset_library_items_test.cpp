// Files behind asset-library items: category folder names, copies under new stored names, the
// removal of an item's file, and the copy of a finished video into the video category.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/locations.hpp"
#include "core/text.hpp"
#include "libraries/asset_library.hpp"
#include "libraries/asset_library_items.hpp"
#include "support/file_faults.hpp"
#include "support/temp_dir.hpp"

namespace morvat::libraries {
namespace {

namespace fs = std::filesystem;

struct Items : ::testing::Test {
  test::TempDir dir;
  Locations loc = Locations::under(dir / "program", dir / "user");
  std::vector<std::string> lines;
  diagnostics::LineSink console = [this](std::string_view line) { lines.emplace_back(line); };

  Items() {
    fs::create_directories(loc.asset_library_dir);
    fs::create_directories(loc.output_output_dir);
    fs::create_directories(loc.data_dir);
  }
  fs::path source(const std::string& name, const std::string& data = "bytes") { return dir.write("src/" + name, data); }
  std::string stored_name(const Json& item) {
    const std::string url = item["url"];
    return url.substr(url.rfind('/') + 1);
  }
};

TEST_F(Items, CategoryFolderNames) {
  const Json library = {{"categories", Json::array({{{"dir", "椅子"}}, 5, {{"dir", ""}}})}};
  const Json empty = Json::object();
  struct Case {
    Json name;
    const Json* library;
    std::string folder;
  };
  fs::create_directories(loc.asset_library_dir / "椅子_2");
  fs::create_directories(loc.asset_library_dir / "taken");  // another library's folder on disk
  const Case cases[] = {
      {"椅子", &empty, "椅子_3"},  // the folder 椅子_2 exists, and 椅子 is free only in name
      {"椅子", &library, "椅子_3"},
      {"sofa", &library, "sofa"},
      {"a/b:c", &empty, "a_b_c"},
      {"...", &empty, "分组"},
      {" .", &empty, "分组"},
      {"", &empty, "分组"},
      {". hidden .", &empty, "hidden"},
      {"taken", &empty, "taken_2"},
  };
  fs::create_directories(loc.asset_library_dir / "椅子");
  for (const Case& c : cases) EXPECT_EQ(unique_asset_category_dir(loc, *c.library, c.name), c.folder) << c.name;
}

TEST_F(Items, CopiesGetNewStoredNamesAndItems) {
  // "lib_<12 hex>_<tail>": the tail, or "" when the name has another form.
  auto stored_tail = [](const std::string& stored) -> std::string {
    if (!stored.starts_with("lib_") || stored.size() < 17 || stored[16] != '_') return "";
    if (stored.find_first_not_of("0123456789abcdef", 4) != 16) return "";
    return stored.substr(17);
  };
  struct Case {
    std::string file, name, subdir;
    std::string stored_tail, item_name, kind, url_prefix;
  };
  const Case cases[] = {
      {"photo.JPG", "", "", "photo.JPG", "photo", "image", "/assets/library/lib_"},
      {"clip.mkv", "片段", "", "片段.mkv", "片段", "video", "/assets/library/lib_"},
      {"scan.heic", "scan2", "", "scan2.png", "scan2", "image", "/assets/library/lib_"},
      {"scan.heic", "scan2.v1", "", "scan2.v1", "scan2", "image", "/assets/library/lib_"},
      {"a.png", "x", "/角色/", "x.png", "x", "image", "/assets/library/%E8%A7%92%E8%89%B2/lib_"},
      {"v.wav", "", "", "v.wav", "v", "audio", "/assets/library/lib_"},
  };
  for (const Case& c : cases) {
    const fs::path src = source(c.file);
    fs::last_write_time(src, fs::file_time_type::clock::now() - std::chrono::hours(5));
    const AssetItemFile made = make_asset_library_item(loc, src, c.name, c.subdir);
    EXPECT_EQ(stored_tail(made.stored_name), c.stored_tail) << made.stored_name;
    EXPECT_EQ(made.item["name"], c.item_name);
    EXPECT_EQ(made.item["kind"], c.kind);
    EXPECT_TRUE(made.item["url"].get<std::string>().starts_with(c.url_prefix)) << made.item["url"];
    const std::string id = made.item["id"];
    EXPECT_TRUE(id.starts_with("asset_") && id.size() == 18 && id.find_first_not_of("0123456789abcdef", 6) == std::string::npos) << id;
    const fs::path copy = loc.asset_library_dir / fs::path(std::string(text::trim_chars(c.subdir, "/"))) / made.stored_name;
    // It waits in its pending place, which its URL tells, until a saved library names it.
    EXPECT_FALSE(fs::exists(copy));
    const MadeCopy again = made_copy_of(loc, made.item);
    EXPECT_EQ(again.file, made.copy.file);
    EXPECT_EQ(again.pending, made.copy.pending);
    // In place before the save that names it, and pending until that save is done.
    std::vector<const MadeCopy*> placed;
    const std::vector<MadeCopy> copies = {made.copy};
    put_copies_in_place(copies, placed);
    EXPECT_EQ(placed.size(), 1u);
    EXPECT_EQ(files::read_or_throw(copy), "bytes");
    EXPECT_TRUE(fs::exists(made.copy.pending));
    release_pending({made.copy}, console);
    EXPECT_FALSE(fs::exists(made.copy.pending));
    EXPECT_EQ(files::read_or_throw(copy), "bytes");
    EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(src));  // the copy keeps its time
  }
  // The clip's url ends with the encoded name.
  const AssetItemFile clip = make_asset_library_item(loc, source("clip.mkv"), "片段");
  EXPECT_TRUE(clip.item["url"].get<std::string>().ends_with("_%E7%89%87%E6%AE%B5.mkv"));

  // 130 letters: 120 kept, the extension added; 120 Chinese characters still fit one file name.
  const AssetItemFile long_name = make_asset_library_item(loc, source("a.png"), std::string(130, 'n'));
  EXPECT_EQ(long_name.item["name"].get<std::string>().size(), 120u);
  EXPECT_TRUE(long_name.stored_name.ends_with(std::string(120, 'n') + ".png"));
  std::string wide;
  for (int i = 0; i < 120; ++i) wide += "椅";
  const AssetItemFile wide_name = make_asset_library_item(loc, source("a.png"), wide);
  EXPECT_LE(wide_name.stored_name.size(), 255u);
  EXPECT_TRUE(wide_name.stored_name.ends_with("椅.png"));
  EXPECT_TRUE(fs::is_regular_file(wide_name.copy.pending));

  // A folder leading outside the library writes nothing.
  for (const char* bad : {"../x", "a/../../x"}) {
    try {
      make_asset_library_item(loc, source("a.png"), "", bad);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.status(), 400);
    }
  }
  EXPECT_FALSE(fs::exists(loc.assets_dir / "x"));
  EXPECT_THROW(make_asset_library_item(loc, dir / "src/missing.png"), std::system_error);
}

TEST_F(Items, AFileGoesOnlyWhenNoItemNamesIt) {
  const AssetItemFile a = make_asset_library_item(loc, source("a.png"));
  std::vector<const MadeCopy*> placed;
  const std::vector<MadeCopy> copies = {a.copy};
  put_copies_in_place(copies, placed);
  const fs::path a_file = loc.asset_library_dir / a.stored_name;
  const fs::path output = dir.write("user/assets/output/r.png", "r");
  const Json doc = {{"libraries", Json::array({{{"categories", Json::array({{{"items", Json::array({a.item})}}})}}})}};

  remove_asset_library_file(loc, a.item, files_held_by(loc, doc, files_of(loc, {a.item})), console);  // still held
  EXPECT_TRUE(fs::exists(a_file));
  remove_asset_library_file(loc, a.item, {}, console);
  EXPECT_FALSE(fs::exists(a_file));
  remove_asset_library_file(loc, Json{{"url", "/assets/output/r.png?x=1"}}, {}, console);
  EXPECT_FALSE(fs::exists(output));
  for (const Json& nothing : {Json("text"), Json::object(), Json{{"url", "https://example.com/a.png"}},
                              Json{{"url", "/assets/../../etc/passwd"}}}) {
    remove_asset_library_file(loc, nothing, {}, console);
  }
  EXPECT_TRUE(lines.empty());
}

TEST_F(Items, AFileIsHeldByEveryFormOfItsUrl) {
  dir.write("user/assets/library/lib_ab_素材 1.png", "p");
  const struct {
    const char* url;
    bool holds;
  } rows[] = {
      {"/assets/library/lib_ab_%E7%B4%A0%E6%9D%90%201.png", true},
      {"/assets/library/lib_ab_%e7%b4%a0%e6%9d%90%201.png?v=2", true},
      {"/assets/library/l%69b_ab_%E7%B4%A0%E6%9D%90%201.png", true},  // escaped early
      {"/assets/library/x%2Flib_ab_%E7%B4%A0%E6%9D%90%201.png", false},  // an escaped separator: x/…
      {"/assets/library/lib_ab_素材 1.png", true},
      {"/assets/library/lib_zz_%E7%B4%A0%E6%9D%90%201.png", false},
      {"/assets/library/lib_ab_%E7%B4%A0.png", false},
  };
  for (const auto& row : rows) {
    const Json doc = {{"libraries", Json::array({{{"categories", Json::array({{{"items", Json::array({{{"url", row.url}}})}}})}}})}};
    const auto held = files_held_by(loc, doc, files_of(loc, {Json{{"url", rows[0].url}}}));
    EXPECT_EQ(held.size(), row.holds ? 1u : 0u) << row.url;
  }
}

TEST_F(Items, AFinishedVideoIsCopiedIntoTheVideoCategory) {
  AssetLibraryStore store{loc, nullptr};
  EXPECT_EQ(persist_generated_video_asset(store, loc, "/assets/output/none.mp4"), Json::object());
  dir.write("user/assets/output/clip.mp4", "video");
  {
    auto s = store.open();  // folds clip.mp4 into "videos"; give that category a folder
    Json& cats = s.doc()["libraries"][0]["categories"];
    for (Json& c : cats) {
      if (c["id"] == "videos") c["dir"] = "视频";
    }
    s.save();
  }
  const Json item = persist_generated_video_asset(store, loc, "/assets/output/clip.mp4", "成片");
  EXPECT_EQ(item["kind"], "video");
  EXPECT_EQ(item["media_type"], "video");
  EXPECT_EQ(item["mime_type"], "video/mp4");
  EXPECT_TRUE(item["url"].get<std::string>().starts_with("/assets/library/%E8%A7%86%E9%A2%91/lib_"));
  auto s = store.open();
  bool found = false;
  for (const Json& c : s.doc()["libraries"][0]["categories"]) {
    for (const Json& i : c["items"]) found = found || (c["id"] == "videos" && i["id"] == item["id"]);
  }
  EXPECT_TRUE(found);
}


// What a killed run left pending is settled against the library as saved: a copy its item names
// goes in place, one whose item's file is in place goes; one that no item names goes, with the
// twin it placed before a save that was cut; a file that a category folder of that name holds
// stays.
TEST_F(Items, CopiesLeftPendingAreSettledAgainstTheSavedLibrary) {
  const AssetItemFile saved = make_asset_library_item(loc, source("a.png", "a"), "", "角色");
  const AssetItemFile unsaved = make_asset_library_item(loc, source("b.png", "b"), "", "角色");
  const AssetItemFile placed_unsaved = make_asset_library_item(loc, source("c.png", "c"), "", "角色");
  const AssetItemFile placed_saved = make_asset_library_item(loc, source("d.png", "d"), "", "角色");
  std::vector<const MadeCopy*> placed;
  const std::vector<MadeCopy> copies = {placed_unsaved.copy, placed_saved.copy};
  put_copies_in_place(copies, placed);
  const fs::path own = dir.write("user/assets/library/.pending/lib_0123456789ab_own.png", "own");
  dir.write("user/assets/library/.pending/.0123456789abcdef.part", "half");  // a temporary: the start sweeps it
  const Json items = Json::array(
      {saved.item, placed_saved.item, Json{{"url", "/assets/library/.pending/lib_0123456789ab_own.png"}}});
  const Json doc = {
      {"libraries", Json::array({{{"categories", Json::array({{{"dir", "角色"}, {"items", items}}})}}})}};

  const std::vector<fs::path> pending = pending_copies(loc);
  EXPECT_EQ(pending.size(), 5u);
  settle_pending_copies(loc, doc, pending, console);
  EXPECT_EQ(files::read_or_throw(saved.copy.file), "a");
  EXPECT_EQ(files::read_or_throw(placed_saved.copy.file), "d");
  for (const AssetItemFile* made : {&saved, &unsaved, &placed_unsaved, &placed_saved}) {
    EXPECT_FALSE(fs::exists(made->copy.pending)) << made->stored_name;
  }
  EXPECT_FALSE(fs::exists(unsaved.copy.file));
  EXPECT_FALSE(fs::exists(placed_unsaved.copy.file));
  EXPECT_EQ(files::read_or_throw(own), "own");
  EXPECT_EQ(pending_copies(loc), std::vector<fs::path>{own});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "资产库待定副本：归位 1 个，删除 3 个");
}

// An add whose save fails takes its copies back; a copy whose placed twin cannot be removed keeps
// its pending name, so the next start finds the pair and removes both.
TEST_F(Items, AFailedAddKeepsThePendingNameOfACopyItCannotTakeBack) {
  AssetLibraryStore store{loc, nullptr};
  {
    auto s = store.open();
    s.doc()["libraries"][0]["categories"][0]["dir"] = "角色";
    s.save();
  }
  const AssetItemFile stuck = make_asset_library_item(loc, source("a.png", "a"), "", "角色");
  const AssetItemFile gone = make_asset_library_item(loc, source("b.png", "b"), "", "角色");
  {
    auto s = store.open();
    for (const AssetItemFile* made : {&stuck, &gone}) s.doc()["libraries"][0]["categories"][0]["items"].push_back(made->item);
    test::FailingFileCalls failing(std::vector<test::FileFault>{
        {.call = test::FileCall::Rename, .path_part = "asset_library.json", .error = EIO},
        {.call = test::FileCall::Unlink, .path_part = "角色/" + stuck.stored_name, .error = EIO}});
    EXPECT_ANY_THROW(save_recording_copies(s, loc, {stuck.copy, gone.copy}));
  }
  EXPECT_TRUE(fs::exists(stuck.copy.file));
  EXPECT_TRUE(fs::exists(stuck.copy.pending));
  EXPECT_FALSE(fs::exists(gone.copy.file));
  EXPECT_FALSE(fs::exists(gone.copy.pending));

  const Json doc = json::parse(files::read_or_throw(loc.asset_library_path));
  settle_pending_copies(loc, doc, pending_copies(loc), console);
  EXPECT_FALSE(fs::exists(stuck.copy.file));
  EXPECT_FALSE(fs::exists(stuck.copy.pending));
}

}  // namespace
}  // namespace morvat::libraries
