// The local workflow files through their routes: listing rules, reading with the default config,
// uploads into "custom", configs, deletion, and names or links that would leave the folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/files.hpp"
#include "core/json.hpp"
#include "support/app_fixture.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;

// Drives the local workflow routes over HTTP against a running fixture app and checks both the
// replies and the files left on disk. put_file writes straight into the app's workflow folder, so
// a test can set up a state without using the routes under test. Requests go through call; ok and
// refused build on it to pin the status and look into the JSON reply. Within a test the steps
// share that folder, so later expectations rest on files left by earlier ones.
struct Workflows : ::testing::Test {
  test::AppFixture f;
  fs::path dir() { return f.app().locations().workflow_dir; }
  // rel may name subfolders such as custom/deep/d.json; their folders are made first, since the
  // write needs an existing parent.
  void put_file(const std::string& rel, const std::string& text) {
    fs::create_directories((dir() / rel).parent_path());
    files::write_atomic(dir() / rel, text);
  }
  test::HttpReply call(const std::string& method, const std::string& target, const std::string& body = "") {
    test::HeaderPairs headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return f.request(method, target, headers, body);
  }
  // A wrong status is recorded but does not stop the test: the body is parsed and returned either
  // way.
  Json ok(const std::string& method, const std::string& target, const std::string& body = "") {
    const auto r = call(method, target, body);
    EXPECT_EQ(r.status, 200) << method << " " << target << " " << r.body;
    return json::parse(r.body);
  }
  // The detail text is compared whole, so a change of wording in a route's message fails here.
  void refused(const std::string& method, const std::string& target, const std::string& body, int status,
               const char* detail) {
    const auto r = call(method, target, body);
    EXPECT_EQ(r.status, status) << method << " " << target << " " << r.body;
    EXPECT_EQ(json::parse(r.body)["detail"], detail) << method << " " << target;
  }
};

// Both nodes carry class_type, which uploads insist on; node 9 has no inputs and is still
// accepted.
const char* kFlow = R"({"3": {"class_type": "KSampler", "inputs": {"seed": 1}}, "9": {"class_type": "SaveImage"}})";

TEST_F(Workflows, ListingReadingAndUploads) {
  // A workflow folder that does not exist must list as empty, not as an error. Removing it also
  // means that the listing below holds nothing but the files put here.
  fs::remove_all(dir());
  EXPECT_EQ(ok("GET", "/api/workflows"), Json::parse(R"({"workflows": []})"));
  put_file("Z-Image.json", kFlow);
  put_file("Z-Image.config.json", R"({"title": "Builtin", "fields": [1]})");
  put_file("top.json", kFlow);
  put_file("other/hidden.json", kFlow);
  put_file("自定义/old.json", kFlow);
  put_file("自定义/old.config.json", R"({"title": "", "fields": [{}, {}]})");
  put_file("custom/Z-Image.json", kFlow);
  put_file("custom/b.json", kFlow);
  put_file("custom/b.config.json", R"({"title": "Alpha", "fields": [{"id": "x"}]})");
  put_file("custom/deep/d.json", kFlow);
  put_file("custom/notes.txt", "x");

  // The array comparison pins the order too: custom before 自定义 before the top folder. Left out are
  // the built-in Z-Image.json, the file under other, the config files and notes.txt. An empty
  // title falls back to the file's stem, so 自定义/old.json shows "old" with its two fields counted.
  EXPECT_EQ(ok("GET", "/api/workflows")["workflows"], Json::parse(R"([
    {"name": "custom/b.json", "title": "Alpha", "builtin": false, "field_count": 1},
    {"name": "custom/Z-Image.json", "title": "Z-Image", "builtin": false, "field_count": 0},
    {"name": "custom/deep/d.json", "title": "d", "builtin": false, "field_count": 0},
    {"name": "自定义/old.json", "title": "old", "builtin": false, "field_count": 2},
    {"name": "top.json", "title": "top", "builtin": false, "field_count": 0}])"));

  Json one = ok("GET", "/api/workflows/Z-Image.json");
  EXPECT_EQ(one["builtin"], true);
  EXPECT_EQ(one["config"]["title"], "Builtin");
  // Being built in goes by the whole path, not the file name. Without a config the default title
  // is the path without .json, unlike the listing, which shows just the stem.
  one = ok("GET", "/api/workflows/custom/Z-Image.json");
  EXPECT_EQ(one, Json({{"name", "custom/Z-Image.json"}, {"workflow", Json::parse(kFlow)},
                       {"config", {{"title", "custom/Z-Image"}, {"fields", Json::array()}}}, {"builtin", false}}));
  // The listing reaches deeper than a readable name may: this file exists and is listed, yet its
  // name is refused.
  refused("GET", "/api/workflows/custom/deep/d.json", "", 400, "Invalid workflow name");
  refused("GET", "/api/workflows/nope.json", "", 404, "Workflow not found");
  // The decoded name ends in a newline; the 400 instead of a 404 shows that the name rule covers
  // the very last character.
  refused("GET", "/api/workflows/flow.json%0A", "", 400, "Invalid workflow name");

  // Uploads: last component, ".json" added, into custom; an overwrite keeps the old config.
  const std::string wf = std::string(R"(, "workflow": )") + kFlow + "}";
  // Each body opens the JSON object and wf closes it. The blank and the ../ are dropped, so this
  // overwrites the custom/b.json put above.
  EXPECT_EQ(ok("POST", "/api/workflows", R"({"name": " ../b")" + wf), Json::parse(R"({"name": "custom/b.json"})"));
  // A backslash separates folders too, and .json is appended, not swapped in for .txt.
  EXPECT_EQ(ok("POST", "/api/workflows", R"({"name": "C:\\x\\流程.txt")" + wf), Json::parse(R"({"name": "custom/流程.txt.json"})"));
  EXPECT_EQ(ok("POST", "/api/workflows", R"({"name": "flow.config")" + wf)["name"], "custom/flow.config.json");
  // The stored text is the workflow printed anew with an indent of 2, not the bytes that were
  // sent.
  EXPECT_EQ(files::read_or_throw(dir() / "custom/b.json"), json::dump_pretty(Json::parse(kFlow), 2));
  EXPECT_EQ(ok("GET", "/api/workflows")["workflows"][0]["title"], "Alpha");
  // Two bad names, then three bad workflows under the valid name e. In the fourth row node 2 is
  // fine, but node 1 without class_type is enough to refuse the whole.
  const struct {
    const char* body;
    const char* detail;
  } bad[] = {
      {R"({"name": "my flow", "workflow": {"1": {"class_type": "A"}}})", "工作流名称不合法，请使用中文/英文/数字/_-."},
      {R"({"name": "", "workflow": {"1": {"class_type": "A"}}})", "工作流名称不合法，请使用中文/英文/数字/_-."},
      {R"({"name": "e", "workflow": {}})", "工作流 JSON 为空"},
      {R"({"name": "e", "workflow": {"1": {"inputs": {}}, "2": {"class_type": "A"}}})",
       "不是有效的 ComfyUI API 工作流 JSON（需包含 class_type）"},
      {R"({"name": "e", "workflow": {"1": 5}})", "不是有效的 ComfyUI API 工作流 JSON（需包含 class_type）"},
  };
  for (const auto& b : bad) refused("POST", "/api/workflows", b.body, 400, b.detail);
  EXPECT_FALSE(fs::exists(dir() / "custom/e.json"));
  // A body without the workflow key fails on its shape with 422, before the checks that answer
  // 400.
  EXPECT_EQ(call("POST", "/api/workflows", R"({"name": "e"})").status, 422);
}

TEST_F(Workflows, ConfigsAndDeletion) {
  put_file("custom/a.json", kFlow);
  put_file("Z-Image.json", kFlow);
  // Only id, node, input and step are sent for the field; the reply fills in the other keys with
  // defaults, while mini_cards comes back as sent.
  const Json saved = ok("PUT", "/api/workflows/custom/a.json/config",
                        R"({"title": "甲", "fields": [{"id": "p", "node": "6", "input": "text", "step": 0.5}], "mini_cards": {"k": [1]}})");
  const Json expected = Json::parse(R"({"title": "甲", "fields": [{"id": "p", "node": "6", "input": "text", "name": "",
      "type": "text", "default": null, "min": null, "max": null, "step": 0.5, "options": [], "random_enabled": false}],
      "mini_cards": {"k": [1]}})");
  EXPECT_EQ(saved, Json({{"config", expected}}));
  EXPECT_EQ(json::parse(files::read_or_throw(dir() / "custom/a.config.json")), expected);
  EXPECT_EQ(ok("GET", "/api/workflows/custom/a.json")["config"], expected);
  refused("PUT", "/api/workflows/custom/missing.json/config", "{}", 404, "Workflow not found");
  // A refused config must not leave a config file without its workflow.
  EXPECT_FALSE(fs::exists(dir() / "custom/missing.config.json"));
  ok("PUT", "/api/workflows/Z-Image.json/config", "{}");  // built-ins may be configured

  refused("DELETE", "/api/workflows/Z-Image.json", "", 400, "内置工作流不可删除");
  // The built-in name is matched without regard to case; on a file system that ignores case this
  // spelling would reach the real file.
  refused("DELETE", "/api/workflows/z-image.json", "", 400, "内置工作流不可删除");
  refused("DELETE", "/api/workflows/custom/none.json", "", 404, "Workflow not found");
  refused("DELETE", "/api/workflows/a%20b.json", "", 400, "Invalid workflow name");
  EXPECT_EQ(ok("DELETE", "/api/workflows/custom/a.json"), Json({{"ok", true}}));
  EXPECT_FALSE(fs::exists(dir() / "custom/a.json"));
  // Deleting takes the config along, or a later upload of the same name would pick up the old
  // title and fields.
  EXPECT_FALSE(fs::exists(dir() / "custom/a.config.json"));
  EXPECT_TRUE(fs::exists(dir() / "Z-Image.json"));
}

TEST_F(Workflows, ALinkLeadingOutOfTheFolderIsNoWorkflow) {
  const fs::path outside = f.dir() / "secret.json";
  files::write_atomic(outside, R"({"1": {"class_type": "Secret"}})");
  fs::create_directories(dir() / "custom");
  // The name link.json itself is valid; only its target lies outside, so the refusal has to come
  // from where the path leads.
  fs::create_symlink(outside, dir() / "custom" / "link.json");
  refused("GET", "/api/workflows/custom/link.json", "", 400, "Invalid workflow name");
  refused("DELETE", "/api/workflows/custom/link.json", "", 400, "Invalid workflow name");
  refused("PUT", "/api/workflows/custom/link.json/config", "{}", 400, "Invalid workflow name");
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(ok("GET", "/api/workflows")["workflows"], Json::array());
}

}  // namespace
}  // namespace morvat
