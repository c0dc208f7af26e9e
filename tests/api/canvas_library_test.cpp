// Workflow archives in the asset library: the export into a workflow category and the upload of
// workflow files, with the category choice, the refusals that must write nothing and the saves that
// cannot be finished, which take back the files they made.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/zip.hpp"
#include "support/app_fixture.hpp"
#include "support/file_faults.hpp"
#include "support/form_body.hpp"
#include "support/temp_dir.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;

struct CanvasLibrary : ::testing::Test {
  test::AppFixture f;

  fs::path library_dir() const { return f.user_data_dir() / "assets" / "library"; }
  // The files directly in the library folder (the image categories' folders left out).
  std::vector<std::string> stored_files() const {
    std::vector<std::string> out;
    if (!fs::exists(library_dir())) return out;
    for (const auto& e : fs::directory_iterator(library_dir())) {
      if (!e.is_directory()) out.push_back(e.path().filename().string());
    }
    return out;
  }
  // A library document with one library that has no workflow category.
  void two_libraries() {
    f.dir().write(fs::relative(f.user_data_dir() / "data" / "asset_library.json", f.dir().path()), R"({
      "active_library_id": "a",
      "libraries": [
        {"id": "a", "name": "A", "categories": [{"id": "img", "name": "图", "type": "image", "items": []}]},
        {"id": "b", "name": "B", "categories": [{"id": "img2", "name": "图", "type": "image", "items": []}]}]})");
  }
  test::HttpReply export_to_library(const Json& body) {
    return f.request("POST", "/api/canvas-workflows/export-to-library", {{"Content-Type", "application/json"}},
                     json::dump_compact(body));
  }
  test::HttpReply upload(const std::vector<std::pair<std::string, std::string>>& files, const std::string& category = "") {
    test::FormBody form;
    for (const auto& [name, content] : files) form.file("files", name, content);
    if (!category.empty()) form.field("category_id", category);
    return f.request("POST", "/api/asset-library/workflows/upload", {{"Content-Type", form.content_type()}}, form.body());
  }
  static Json* category_named(Json& library, const std::string& name) {
    for (Json& c : library["categories"])
      if (c["name"] == name) return &c;
    return nullptr;
  }
};

TEST_F(CanvasLibrary, ExportFilesTheArchiveInAWorkflowCategory) {
  two_libraries();
  const Json nodes = {{{"id", "n1"}}, {{"id", "n2"}}};
  auto reply = export_to_library({{"nodes", nodes}, {"connections", {{{"from", "n1"}}}}, {"filename", "plan"},
                                  {"include_resources", false}, {"library_id", "nope"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json r = json::parse(reply.body);
  const Json& item = r["item"];
  EXPECT_EQ(item["name"], "plan");
  EXPECT_EQ(item["format"], "zip");
  EXPECT_EQ(item["node_count"], 2);
  EXPECT_EQ(item["connection_count"], 1);
  EXPECT_EQ(item["resource_count"], 0);
  const std::string url = item["url"];
  ASSERT_TRUE(url.starts_with("/assets/library/workflow_") && url.ends_with("_plan.zip")) << url;
  const std::string stored = url.substr(std::string("/assets/library/").size());
  EXPECT_EQ(stored_files(), std::vector<std::string>{stored});
  EXPECT_EQ(item["size"], fs::file_size(library_dir() / stored));
  EXPECT_EQ(zip::Archive::open(library_dir() / stored).names(), std::vector<std::string>{"workflow.json"});
  // An unknown library id files into the first library, which becomes the active one, in a new category.
  Json library = r["library"];
  EXPECT_EQ(library["active_library_id"], "a");
  Json* made = category_named(library["libraries"][0], "工作流");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ((*made)["type"], "workflow");
  EXPECT_EQ((*made)["items"][0]["id"], item["id"]);

  // A second export finds the category again; a name is made safe.
  reply = export_to_library({{"nodes", nodes}, {"name", "a/b"}});
  r = json::parse(reply.body);
  EXPECT_EQ(r["item"]["name"], "a_b");
  made = category_named(r["library"]["libraries"][0], "工作流");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ((*made)["items"].size(), 2u);

  // Refusals write nothing.
  const std::size_t before = stored_files().size();
  reply = export_to_library({{"nodes", nodes}, {"category_id", "img"}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(json::parse(reply.body)["detail"], "目标分组不是工作流分类");
  reply = export_to_library({{"nodes", nodes}, {"category_id", "none"}});
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(json::parse(reply.body)["detail"], "工作流分类不存在");
  reply = export_to_library({{"nodes", Json::array()}});
  EXPECT_EQ(json::parse(reply.body)["detail"], "没有可导出的节点");
  EXPECT_EQ(stored_files().size(), before);
}

TEST_F(CanvasLibrary, UploadAcceptsWorkflowFilesOnly) {
  auto reply = upload({{"a.json", "{}"}, {"b.ZIP", "zip"}, {"notes.txt", "plain"}, {"d.bin", "PK\x03\x04"}, {"", "PK"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json items = json::parse(reply.body)["items"];
  ASSERT_EQ(items.size(), 4u);
  std::vector<std::string> names, formats;
  for (const Json& i : items) {
    names.push_back(i["name"]);
    formats.push_back(i["format"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "d", "canvas-workflow"}));
  EXPECT_EQ(formats, (std::vector<std::string>{"json", "zip", "zip", "zip"}));
  EXPECT_TRUE(items[2]["url"].get<std::string>().ends_with("_d.bin.zip"));
  EXPECT_EQ(stored_files().size(), 4u);

  reply = upload({{"notes.txt", "plain"}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(json::parse(reply.body)["detail"], "没有可上传的工作流文件");
  // An empty accepted file refuses the whole upload before any file is written.
  reply = upload({{"x.json", "{}"}, {"y.zip", ""}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(json::parse(reply.body)["detail"], "工作流文件为空");
  reply = upload({{"x.json", "{}"}}, "characters");
  EXPECT_EQ(json::parse(reply.body)["detail"], "目标分组不是工作流分类");
  EXPECT_EQ(stored_files().size(), 4u);

  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 101; ++i) many.emplace_back("w" + std::to_string(i) + ".json", "{}");
  EXPECT_EQ(json::parse(upload(many).body)["items"].size(), 100u);
}

// An export or upload that cannot be finished (the library document cannot be saved, or a copy
// cannot be written) answers the error and leaves the library folder, the document and the
// library as shown as they were; with room again the same request files its workflows.
TEST_F(CanvasLibrary, ASaveThatCannotBeFinishedLeavesNoFileBehind) {
  ASSERT_EQ(upload({{"kept.json", "{}"}}).status, 200);
  const fs::path document = f.user_data_dir() / "data" / "asset_library.json";
  const Json nodes = {{{"id", "n1"}}};
  const struct {
    const char* name;
    std::function<test::HttpReply()> send;
  } requests[] = {
      {"an export", [&] { return export_to_library({{"nodes", nodes}, {"filename", "plan"}}); }},
      // "%41" stays in the stored name, while the item's URL would read it as "A".
      {"an upload of three files", [&] { return upload({{"a.json", "{\"a\": 1}"}, {"b.zip", "PK-b"}, {"c%41.json", "{}"}}); }},
  };
  const struct {
    const char* name;
    test::FileFault fault;
    int status;
    bool upload_only = false;  // the archive is written by the ZIP library's stream, out of reach
  } faults[] = {
      {"the document finds a full disk", {.call = test::FileCall::Write, .path_part = "asset_library.json", .error = ENOSPC}, 507},
      {"the document cannot be begun", {.call = test::FileCall::Open, .path_part = "/.asset_library.json.", .error = EIO}, 500},
      {"the document cannot be renamed into place", {.call = test::FileCall::Rename, .path_part = "asset_library.json", .error = EIO}, 500},
      {"the second copy finds a full disk",
       {.call = test::FileCall::Write, .path_part = "/assets/library/", .error = ENOSPC, .skip = 1}, 507, true},
  };
  for (const auto& r : requests) {
    for (const auto& c : faults) {
      if (c.upload_only && r.name == std::string("an export")) continue;
      SCOPED_TRACE(std::string(r.name) + ", " + c.name);
      const std::string bytes = files::read_or_throw(document);
      const std::set<std::string> copies = test::entries_below(library_dir());
      const std::string shown = f.get("/api/asset-library").body;
      test::HttpReply reply;
      {
        test::FailingFileCalls failing(c.fault);
        reply = r.send();
        EXPECT_GE(failing.failed(), 1);
      }
      EXPECT_EQ(reply.status, c.status) << reply.body;
      EXPECT_EQ(files::read_or_throw(document), bytes);
      EXPECT_EQ(test::entries_below(library_dir()), copies);
      EXPECT_EQ(f.get("/api/asset-library").body, shown);
    }
    const std::size_t before = stored_files().size();
    ASSERT_EQ(r.send().status, 200) << r.name;
    EXPECT_GT(stored_files().size(), before) << r.name;
  }
}

}  // namespace
}  // namespace morvat
