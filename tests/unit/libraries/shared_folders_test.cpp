// The shared-folder registry file and the check of a typed folder path.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "core/locations.hpp"
#include "http/error.hpp"
#include "libraries/shared_folders.hpp"
#include "support/temp_dir.hpp"

namespace morvat::libraries {
namespace {

namespace fs = std::filesystem;

// Gives each test its own program and user folders inside one temporary folder. dir is declared
// before loc because loc is initialised from it. SetUp creates only base_dir, so a test that has
// not called store yet loads with no registry file present.
struct Registry : ::testing::Test {
  test::TempDir dir;
  Locations loc = Locations::under(dir / "program", dir / "user");
  void SetUp() override { fs::create_directories(loc.base_dir); }
  void store(const std::string& text) {
    fs::create_directories(loc.data_dir);
    // TempDir takes names relative to its own root, so the absolute registry path is converted
    // first.
    dir.write(fs::relative(loc.shared_folders_file, dir.path()), text);
  }
  // Turns a refusal into its message so that cases fit on one line, and gives "ok" when nothing is
  // thrown. The status check doesn't stop the test, and other exception types pass through and
  // fail it.
  std::string detail_of(const std::string& input) {
    try {
      shared_resolve_register(loc, input);
    } catch (const http::Error& e) {
      EXPECT_EQ(e.status(), 400);
      return e.detail().get<std::string>();
    }
    return "ok";
  }
};

TEST_F(Registry, LoadingToleratesEveryShape) {
  EXPECT_EQ(shared_folders_load(loc), json::parse(R"({"folders": []})"));
  EXPECT_FALSE(shared_folder_by_id(loc, "x"));
  for (const char* text : {"[]", "{}", R"({"folders": {}})", R"({"folders": null})", "", "not json",
                           "\xEF\xBB\xBF\xEF\xBB\xBF{\"folders\": [{\"id\": \"a\"}]}"}) {
    // The last text holds a valid folder behind two byte order marks and still counts as
    // unreadable, so it loads as an empty list.
    store(text);
    EXPECT_EQ(shared_folders_load(loc)["folders"], Json::array()) << text;
  }
  store(R"({"folders": [1, "t", {"id": "a", "extra": true}, null, {"id": "a", "name": "second"}], "other": 1})");
  const Json reg = shared_folders_load(loc);
  // Entries that are not objects are dropped, and so is the top-level "other". Order, unknown
  // fields and duplicate ids stay.
  EXPECT_EQ(reg, json::parse(R"({"folders": [{"id": "a", "extra": true}, {"id": "a", "name": "second"}]})"));
  // With a duplicate id the first record wins, and the match is case-sensitive.
  EXPECT_EQ(*shared_folder_by_id(loc, "a"), json::parse(R"({"id": "a", "extra": true})"));
  EXPECT_FALSE(shared_folder_by_id(loc, "A"));

  // A byte that is not valid UTF-8 throws, unlike the malformed texts above, which load as empty.
  store("{\"folders\": [\"\xff\"]}");
  EXPECT_THROW(shared_folders_load(loc), std::exception);
}

TEST_F(Registry, SavingWritesTheLayout) {
  shared_folders_save(loc, json::parse(R"({"folders": [{"id": "shared_1", "name": "图", "rel": "a/b", "created_at": 5}]})"));
  EXPECT_EQ(dir.read(fs::relative(loc.shared_folders_file, dir.path())),
            "{\n  \"folders\": [\n    {\n      \"id\": \"shared_1\",\n      \"name\": \"图\",\n      \"rel\": \"a/b\",\n"
            "      \"created_at\": 5\n    }\n  ]\n}");
}

TEST_F(Registry, AbsolutePathOfARecord) {
  EXPECT_EQ(shared_folder_abs(loc, nullptr), loc.base_dir);
  const Json no_rel = {{"id", "x"}};
  EXPECT_EQ(shared_folder_abs(loc, &no_rel), loc.base_dir);
  // The dot goes, b is cancelled by "..", and the trailing slash must go too, since the paths a/c
  // and a/c/ compare unequal.
  const Json rel = {{"rel", "a/./b/../c/"}};
  EXPECT_EQ(shared_folder_abs(loc, &rel), loc.base_dir / "a/c");
}

TEST_F(Registry, TypedPathsForRegistration) {
  fs::create_directories(loc.base_dir / "media/pics");
  fs::create_directories(loc.base_dir / " lead");
  dir.write("program/file.txt", "x");
  const auto got = shared_resolve_register(loc, "  \"media/pics\"  ");
  EXPECT_EQ(got.abs, loc.base_dir / "media/pics");
  EXPECT_EQ(got.rel, "media/pics");
  // Blanks are trimmed before quotes and not again afterwards, so the blank behind the lone quote
  // stays part of the name.
  EXPECT_EQ(shared_resolve_register(loc, "\" lead").rel, " lead");
  EXPECT_EQ(shared_resolve_register(loc, (loc.base_dir / "media").string()).rel, "media");
  // media/x is never created; the ".." is resolved without it.
  EXPECT_EQ(shared_resolve_register(loc, "media/x/../pics").rel, "media/pics");

  EXPECT_EQ(detail_of(""), "请提供文件夹路径");
  EXPECT_EQ(detail_of(" '' "), "请提供文件夹路径");
  EXPECT_EQ(detail_of("."), "不能直接登记项目根目录，请选择子文件夹");
  EXPECT_EQ(detail_of("media/../../user"), "只允许登记项目目录内的文件夹");
  // programx doesn't exist either, yet the answer is "outside": that check comes before the
  // existence check, and sharing the leading letters "program" is not enough to be inside.
  EXPECT_EQ(detail_of((dir / "programx").string()), "只允许登记项目目录内的文件夹");
  EXPECT_EQ(detail_of("file.txt"), "文件夹不存在");
  EXPECT_EQ(detail_of("missing"), "文件夹不存在");
}

}  // namespace
}  // namespace morvat::libraries
