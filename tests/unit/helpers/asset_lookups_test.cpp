/*
 * Checks how asset library documents are sorted and searched, and how asset paths, labels and file
 * kinds are reduced to allowed values. Sorting and lookup work on the JSON document in place:
 * records are reordered inside it, and a found record is handed out as a pointer into it. The
 * other helpers take plain values and fall back to a default when a value is unusable, except the
 * shared folder lookup, which throws. That one runs against real directories, because links have
 * to be resolved on disk.
 */
#include "helpers/asset_lookups.hpp"

#include <gtest/gtest.h>

#include "http/error.hpp"
#include "support/temp_dir.hpp"

namespace morvat::helpers {
namespace {

Json J(const char* text) { return json::parse(text); }

// Turns a sorted list into something easy to compare. Entries that are no objects appear as their
// JSON text, quotes included, which is why "plain text" is expected with escaped quotes.
std::vector<std::string> names_of(const Json& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.is_object() ? item.value("n", "?") : item.dump());
  return out;
}

// Times are compared as whole numbers: the text "7" and 7.9 both count as 7 and keep their given
// order. A missing time, a plain text entry and a date all count as 0, so they come last, again in
// the order they had.
TEST(SortAssetLibraryItems, NewestFirstStableWithUnreadableTimesLast) {
  Json doc = J(R"({
    "categories": [{"id": "c", "items": [
      {"n": "five", "created_at": 5}, {"n": "seven-text", "created_at": "7"}, {"n": "missing"},
      "plain text", {"n": "date", "created_at": "2024-01-01"}, {"n": "seven-float", "created_at": 7.9}]}],
    "libraries": [{"id": "L", "categories": [{"id": "c", "items": [
      {"n": "old", "created_at": 1}, {"n": "new", "created_at": 2}]}]}]
  })");
  sort_asset_library_items(doc);
  std::vector<std::string> top = {"seven-text", "seven-float", "five", "missing", "\"plain text\"", "date"};
  EXPECT_EQ(names_of(doc["categories"][0]["items"]), top);
  EXPECT_EQ(names_of(doc["libraries"][0]["categories"][0]["items"]), (std::vector<std::string>{"new", "old"}));

  Json again = doc;
  sort_asset_library_items(again);
  EXPECT_EQ(again, doc);  // sorting twice is sorting once

  // A "libraries" value that is no list is passed over, and the top-level categories are still
  // sorted.
  Json odd = J(R"({"libraries": "x", "categories": [{"items": [{"n": "a", "created_at": 1},
                                                              {"n": "b", "created_at": 2}]}]})");
  sort_asset_library_items(odd);
  EXPECT_EQ(names_of(odd["categories"][0]["items"]), (std::vector<std::string>{"b", "a"}));
}

// Texts are trimmed, and fractions are cut towards zero, so -3.7 gives -3 and not -4. Values
// without a finite number, lists and records that are no objects give 0.
TEST(CreatedAtKey, ReadsNumbersAndNumericTexts) {
  EXPECT_EQ(created_at_key(J(R"({"created_at": " 12.9 "})")), 12);
  EXPECT_EQ(created_at_key(J(R"({"created_at": -3.7})")), -3);
  EXPECT_EQ(created_at_key(J(R"({"created_at": "nan"})")), 0);
  EXPECT_EQ(created_at_key(J(R"({"created_at": "inf"})")), 0);
  EXPECT_EQ(created_at_key(J(R"({"created_at": [1]})")), 0);
  EXPECT_EQ(created_at_key(J("5")), 0);
}

// The first match in document order wins, so "x" is found in library A unless B is named. An
// unknown library finds nothing; the search does not widen to the others.
TEST(FindAssetItem, SearchesLibrariesOnly) {
  Json doc = J(R"({
    "categories": [{"id": "top", "items": [{"id": "only-top"}]}],
    "libraries": [
      {"id": "A", "categories": [{"id": "c1", "items": [{"id": 5}, {"id": "x", "n": 1}]}]},
      {"id": "B", "categories": [{"id": "c2", "items": [{"id": "x", "n": 2}, {"id": "y"}]}]}]
  })");
  ASSERT_NE(find_asset_item_in_library(doc, "x"), nullptr);
  EXPECT_EQ((*find_asset_item_in_library(doc, "x"))["n"], 1);
  EXPECT_EQ((*find_asset_item_in_library(doc, "x", "B"))["n"], 2);
  EXPECT_EQ(find_asset_item_in_library(doc, "y", "nope"), nullptr);
  EXPECT_EQ(find_asset_item_in_library(doc, "only-top"), nullptr);
  EXPECT_EQ(find_asset_item_in_library(doc, "5"), nullptr);  // a number never equals its text

  // The record inside the document is handed out.
  (*find_asset_item_in_library(doc, "y"))["name"] = "changed";
  EXPECT_EQ(doc["libraries"][1]["categories"][0]["items"][1]["name"], "changed");

  // Looks within the one library it is given: c1 exists, but in the other library.
  EXPECT_EQ((*find_asset_category(doc["libraries"][1], "c2"))["id"], "c2");
  EXPECT_EQ(find_asset_category(doc["libraries"][1], "c1"), nullptr);
}

// A media type outranks the extension, as song.mp3 with video/mp4 shows. A query string is not
// removed, so "clip.mp4?v=2" has no known extension and ends as an image, the default.
TEST(AssetMediaKindAndExtension, TablesAndOrder) {
  struct Kind {
    const char* path;
    const char* type;
    const char* kind;
  };
  const Kind kinds[] = {
      {"flow.JSON", "", "workflow"}, {"noext", "video/quicktime", "video"}, {"song.mp3", "video/mp4", "video"},
      {"scan.bmp", "", "image"},     {"", "", "image"},                     {"clip.mp4?v=2", "", "image"},
      {"x.wav", "", "audio"},
  };
  for (const auto& c : kinds) EXPECT_EQ(asset_library_media_kind(c.path, c.type), c.kind) << c.path;

  struct Ext {
    const char* path;
    const char* kind;
    const char* ext;
  };
  // An extension is kept, in lower case, only if it suits the kind; otherwise the kind's default
  // replaces it, so movie.mov stored as an image becomes .png.
  const Ext exts[] = {
      {"Movie.MOV", "video", ".mov"}, {"movie.mov", "image", ".png"}, {"a.gif", "workflow", ".zip"},
      {"a.webp", "other", ".webp"},   {".png", "image", ".png"},      {"a.txt", "audio", ".mp3"},
  };
  for (const auto& c : exts) EXPECT_EQ(asset_library_safe_extension(c.path, c.kind), c.ext) << c.path;
}

// Hash signs in front, also full-width ones, and commas at the end are removed, and runs of blanks
// shrink to one. The limit, 24 by default, counts characters and not bytes: with 4, three Chinese
// characters and the blank remain.
TEST(SafeAssetTag, CleansOneLabel) {
  EXPECT_EQ(safe_asset_tag(Json("＃＃ 北欧   风格 ,")), "北欧 风格");
  EXPECT_EQ(safe_asset_tag(Json("#tag、")), "tag");
  EXPECT_EQ(safe_asset_tag(Json(nullptr)), "");
  EXPECT_EQ(safe_asset_tag(Json(std::string(30, 'a'))), std::string(24, 'a'));
  EXPECT_EQ(safe_asset_tag(Json("一二三 四五"), 4), "一二三 ");  // no trim after the cut
  EXPECT_EQ(safe_asset_tag(Json(12)), "12");
}

// The sibling shared2 begins with the folder's own name, so a check that merely compared the start
// of the path text would let it through. The outside directory is the target for a link.
class SharedChildAbs : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::filesystem::path folder = dir / "shared";
  void SetUp() override {
    std::filesystem::create_directories(folder / "sub");
    std::filesystem::create_directories(dir / "shared2");
    std::filesystem::create_directories(dir / "outside");
  }
};

// A backslash separates like a slash, and a leading slash still means the folder itself, not the
// disk's root. The files named here do not exist, and need not.
TEST_F(SharedChildAbs, ResolvesInsideTheFolder) {
  EXPECT_EQ(shared_child_abs(folder, ""), folder);
  EXPECT_EQ(shared_child_abs(folder, "sub\\a.png"), folder / "sub" / "a.png");
  EXPECT_EQ(shared_child_abs(folder, "/a.png"), folder / "a.png");
  EXPECT_EQ(shared_child_abs(folder, "../shared/x"), folder / "x");  // back in through its own name
  EXPECT_EQ(shared_child_abs(folder, "sub/../b"), folder / "b");
}

// Links are followed before the check, so a path that looks inside but leads out is refused, as is
// the link itself. Case counts too: ../SHARED is another directory.
TEST_F(SharedChildAbs, RefusesEverythingThatLeavesIt) {
  std::filesystem::create_directory_symlink(dir / "outside", folder / "link");
  for (const char* bad : {"../x", "sub/../../x", "../shared2/x", "../SHARED/x", "link/secret.png", "link"}) {
    try {
      shared_child_abs(folder, bad);
      ADD_FAILURE() << bad << " accepted";
    } catch (const http::Error& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_EQ(e.detail(), "非法路径") << bad;
    }
  }
}

}  // namespace
}  // namespace morvat::helpers
