// File names that a listing could not give out as they are (not UTF-8, a backslash, white space
// the client path rule trims), each alone and beside the file its id would name: the local asset
// tree and a shared folder list only ids that name their own file, and every action on a listed
// id (serve, rename, move, delete, import) acts on that file and on no other.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "support/app_fixture.hpp"
#include "support/http_test_client.hpp"
#include "support/temp_dir.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;

struct Names {
  const char* name;
  std::vector<std::string> files;         // below the tree's root, "/" between folders
  std::vector<std::string> local_lists;   // the ids the local asset tree gives out
  std::vector<std::string> shared_lists;  // the paths a shared folder gives out
};

void PrintTo(const Names& row, std::ostream* os) { *os << row.name; }

const std::string kTwin = "x1\xef\xbf\xbd.png";  // "x1\ufffd.png", what "x1\xe9.png" read as

const Names kRows[] = {
    {"NotUtf8Alone", {"x1\xe9.png"}, {}, {}},
    {"NotUtf8BesideItsTwin", {"x1\xe9.png", kTwin}, {kTwin}, {kTwin}},
    {"AFolderNotUtf8BesideItsTwin", {"d\xe9/in.png", "d\xef\xbf\xbd/in.png"}, {"d\xef\xbf\xbd/in.png"}, {"d\xef\xbf\xbd/in.png"}},
    {"ABackslashAlone", {"a\\b.png"}, {}, {}},
    {"ABackslashBesideItsFolderTwin", {"a\\b.png", "a/b.png"}, {"a/b.png"}, {"a/b.png"}},
    {"AFolderWithABackslashBesideItsTwin", {"e\\f/in.png", "e/f/in.png"}, {"e/f/in.png"}, {"e/f/in.png"}},
    // Only the local tree's path rule trims a client path; a shared folder's names it as it is.
    {"ALeadingBlankBesideItsTwin", {" c.png", "c.png"}, {"c.png"}, {" c.png", "c.png"}},
};

std::string content_of(const std::string& file) { return "bytes of " + file; }

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class ListedNames : public ::testing::TestWithParam<Names> {
 protected:
  test::AppFixture f;
  const Locations& loc = f.app().locations();

  // The row's files, and nothing else, below `root`.
  void lay_out(const fs::path& root) {
    fs::remove_all(root);
    fs::create_directories(root);
    for (const std::string& file : GetParam().files) {
      fs::create_directories((root / file).parent_path());
      files::write_atomic(root / file, content_of(file));
    }
  }
  test::HttpReply send(const std::string& method, const std::string& target, const Json& body = nullptr) {
    test::HeaderPairs headers{{"Origin", f.origin()}};
    if (body.is_null()) return f.request(method, target, headers);
    headers.emplace_back("Content-Type", "application/json");
    return f.request(method, target, headers, body.dump());
  }
  Json ok(const test::HttpReply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.status == 200 ? json::parse(reply.body) : Json::object();
  }
  // What the library copy made by an import holds.
  std::string imported(const Json& item) { return send("GET", item.value("url", "")).body; }
};

// ---- The local asset tree --------------------------------------------------------------------

TEST_P(ListedNames, TheLocalTreeActsOnlyOnTheFileItLists) {
  const Names& row = GetParam();
  const fs::path root = loc.local_upload_dir;
  // Every item the tree lists, by id: two items of one id would be two files a client cannot
  // tell apart.
  const auto listed = [&] {
    std::map<std::string, Json> out;
    const Json reply = ok(send("GET", "/api/local-assets"));
    for (const Json& item : reply["items"]) EXPECT_TRUE(out.emplace(item.value("id", ""), item).second) << item;
    return out;
  };
  enum class Action { Serve, Rename, Move, Delete, Import };
  for (const Action action : {Action::Serve, Action::Rename, Action::Move, Action::Delete, Action::Import}) {
    SCOPED_TRACE("action " + std::to_string(static_cast<int>(action)));
    lay_out(root);
    fs::create_directories(root / "moved");
    const auto items = listed();
    std::vector<std::string> ids;
    for (const auto& [id, item] : items) ids.push_back(id);
    ASSERT_EQ(ids, sorted(row.local_lists));
    auto expected = test::contents_below(root);
    for (const auto& [id, item] : items) {
      switch (action) {
        case Action::Serve:
          EXPECT_EQ(send("GET", item.value("url", "")).body, content_of(id));
          break;
        case Action::Rename: {
          const Json reply = ok(send("PATCH", "/api/local-assets/items", {{"path", id}, {"name", "renamed"}}));
          expected.erase(id);
          expected[reply["item"].value("file", "")] = content_of(id);
          break;
        }
        case Action::Move:
          ok(send("POST", "/api/local-assets/move", {{"names", {id}}, {"folder", "moved"}}));
          expected.erase(id);
          expected["moved/" + fs::path(id).filename().string()] = content_of(id);
          break;
        case Action::Delete:
          EXPECT_EQ(ok(send("POST", "/api/local-assets/delete", {{"names", {id}}}))["deleted"], Json::array({id}));
          expected.erase(id);
          break;
        case Action::Import:
          EXPECT_EQ(imported(ok(send("POST", "/api/asset-library/items", {{"url", item.value("url", "")}, {"category_id", "scenes"}}))["item"]),
                    content_of(id));
          break;
      }
    }
    EXPECT_EQ(test::changes_between(expected, test::contents_below(root)), "");
  }
}

// ---- A shared folder -------------------------------------------------------------------------

TEST_P(ListedNames, ASharedFolderServesAndImportsOnlyTheFileItLists) {
  const Names& row = GetParam();
  const fs::path root = f.program_dir() / "media";
  lay_out(root);
  const std::string id = ok(send("POST", "/api/shared-folders", {{"path", "media"}}))["folder"].value("id", "");
  const auto before = test::contents_below(root);

  std::map<std::string, Json> items;
  std::vector<const Json*> pending;
  const Json tree = ok(send("GET", "/api/shared-folders/" + id + "/tree"))["tree"];
  pending.push_back(&tree);
  while (!pending.empty()) {
    const Json* node = pending.back();
    pending.pop_back();
    for (const Json& item : (*node)["items"]) EXPECT_TRUE(items.emplace(item.value("relativePath", ""), item).second) << item;
    for (const Json& child : (*node)["children"]) pending.push_back(&child);
  }
  std::vector<std::string> paths;
  for (const auto& [path, item] : items) paths.push_back(path);
  ASSERT_EQ(paths, sorted(row.shared_lists));

  for (const auto& [path, item] : items) {
    EXPECT_EQ(send("GET", item.value("url", "")).body, content_of(path));
    const Json reply = ok(send("POST", "/api/shared-folders/import", {{"folder_id", id}, {"category_id", "scenes"}, {"paths", {path}}}));
    ASSERT_EQ(reply["items"].size(), 1u) << reply;
    EXPECT_EQ(imported(reply["items"][0]), content_of(path));
  }
  EXPECT_EQ(test::changes_between(before, test::contents_below(root)), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, ListedNames, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Names>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvat
