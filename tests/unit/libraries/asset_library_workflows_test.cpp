// Workflow files in an asset library: the receiving category and stored workflow items.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "core/locations.hpp"
#include "core/regex.hpp"
#include "http/error.hpp"
#include "libraries/asset_library.hpp"
#include "libraries/asset_library_workflows.hpp"
#include "support/temp_dir.hpp"

namespace morvat::libraries {
namespace {

namespace fs = std::filesystem;

// Folds the outcome of a call into one comparable string: an http::Error becomes its status, a
// space and its detail, as in "400 ...", and a normal return becomes "ok". The detail must be a
// JSON string, and an exception of another type escapes and fails the test.
std::string failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const http::Error& e) {
    return std::to_string(e.status()) + " " + e.detail().get<std::string>();
  }
  return "ok";
}

// Both libraries are written with image categories only, so a workflow category seen later was
// added by the code under test.
Json two_libraries() {
  Json doc = json::parse(R"({
    "active_library_id": "default",
    "libraries": [
      {"id": "default", "name": "默认资产库", "type": "asset", "categories": [
        {"id": "img", "name": "图", "type": "image", "items": []}]},
      {"id": "lib_b", "name": "B", "type": "asset", "categories": [
        {"id": "pics", "name": "图", "type": "image", "items": []}]}
    ]})");
  normalize_asset_library(doc);
  return doc;
}

TEST(AssetLibraryWorkflows, TheReceivingCategory) {
  Json doc = two_libraries();
  // The lookup also changes the document: it adds the missing category and makes the chosen
  // library active.
  WorkflowTarget t = asset_library_workflow_category(doc, "lib_b");
  EXPECT_EQ((*t.library)["id"], "lib_b");
  const std::string id = (*t.category)["id"];
  EXPECT_TRUE(Regex("^wf_[0-9a-f]{12}$").fullmatch(id)) << id;
  EXPECT_EQ((*t.category)["name"], "工作流");
  EXPECT_EQ((*t.category)["items"], Json::array());
  EXPECT_EQ(doc["active_library_id"], "lib_b");
  EXPECT_EQ((*asset_library_workflow_category(doc, "lib_b").category)["id"], id);  // found again, not added
  // Two are "pics" and the one added category; a second creation would make three.
  EXPECT_EQ(doc["libraries"][1]["categories"].size(), 2u);

  // An explicit category id is looked up within the given library: "pics" exists but holds images,
  // so 400, while "workflows" is not an id in lib_b, so 404.
  EXPECT_EQ(failure([&] { asset_library_workflow_category(doc, "lib_b", "pics"); }), "400 目标分组不是工作流分类");
  EXPECT_EQ(failure([&] { asset_library_workflow_category(doc, "lib_b", "workflows"); }), "404 工作流分类不存在");
  // The default library's own workflow category; an unknown library id falls back to the first.
  t = asset_library_workflow_category(doc, "nope");
  EXPECT_EQ((*t.category)["id"], "workflows");
  EXPECT_EQ(doc["active_library_id"], "default");
}

TEST(AssetLibraryWorkflows, StoredWorkflowFiles) {
  test::TempDir dir;
  const Locations loc = Locations::under(dir / "program", dir / "user");
  EXPECT_EQ(failure([&] { make_workflow_library_item_from_bytes(loc, "", "a.zip"); }), "400 工作流文件为空");
  // Empty content is refused before the library folder is created.
  EXPECT_FALSE(fs::exists(loc.asset_library_dir));

  struct Row {
    const char* filename;
    const char* name;
    const char* stored_tail;
    const char* display;
    const char* format;
  };
  // A name that does not end in .json gets .zip appended unless it has it. Folders are dropped
  // from the file name. An empty display name falls back to the file name, but a blank one to the
  // fixed default.
  const Row rows[] = {
      {"flow.txt", "", "_flow.txt.zip", "flow.txt", "zip"},
      {"dir/sub/Flow.JSON", "", "_Flow.JSON", "Flow", "json"},
      {"", "", "_canvas-workflow.zip", "canvas-workflow", "zip"},
      {"a.zip", "   ", "_a.zip", "工作流", "zip"},
      {"a.zip", "我的:流程", "_a.zip", "我的_流程", "zip"},
  };
  for (const Row& row : rows) {
    // The same four bytes are stored for each row, so the format follows from the file name and
    // not from the content.
    const Json item = make_workflow_library_item_from_bytes(loc, "PK\x03\x04", row.filename, row.name);
    const std::string url = item["url"];
    const auto m = Regex(R"(^/assets/library/(workflow_[0-9a-f]{12}(.*))$)").fullmatch(url);
    // Group 1 is the stored file name and group 2 what follows the random digits; both are read
    // below, so a mismatch ends the test here.
    ASSERT_TRUE(m) << url;
    EXPECT_EQ(m->group(2), row.stored_tail) << row.filename;
    EXPECT_EQ(item["name"], row.display) << row.filename;
    EXPECT_EQ(item["format"], row.format) << row.filename;
    EXPECT_EQ(item["size"], 4);
    EXPECT_EQ(item["kind"], "workflow");
    EXPECT_EQ(item["type"], "workflow");
    EXPECT_TRUE(Regex("^wf_[0-9a-f]{12}$").fullmatch(item["id"].get<std::string>()));
    EXPECT_EQ(dir.read(fs::relative(loc.asset_library_dir / std::string(m->group(1)), dir.path())), "PK\x03\x04");
  }
}

}  // namespace
}  // namespace morvat::libraries
