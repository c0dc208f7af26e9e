// The stored RunningHub workflows as /api/config shows them: merged into the RunningHub record
// after its own entries, in store order; a record without payload left out; an unusable store
// shows the record unmerged and stays as it is; no key in the reply.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "support/app_fixture.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;
using test::AppFixture;

constexpr const char* kKey = "rh-secret-config-7777";

std::vector<std::string> workflow_ids(const Json& config) {
  std::vector<std::string> out;
  for (const Json& p : config["api_providers"]) {
    if (p["id"] != "runninghub") continue;
    for (const Json& e : p["rh_workflows"]) out.push_back(e["workflowId"].get<std::string>());
  }
  return out;
}

const Json* workflow(const Json& config, std::string_view id) {
  for (const Json& p : config["api_providers"]) {
    if (p["id"] != "runninghub") continue;
    for (const Json& e : p["rh_workflows"]) {
      if (e["workflowId"] == id) return &e;
    }
  }
  return nullptr;
}

TEST(RunningHubConfig, StoredWorkflowsAreMergedForDisplay) {
  AppFixture f{{.env = {{"RUNNINGHUB_API_KEY", kKey}}}};
  const fs::path store = f.user_data_dir() / "data" / "runninghub_workflows.json";
  const Json field = {{"nodeId", "6"}, {"fieldName", "text"}, {"fieldValue", "a sofa"}};
  Json records = Json::object();
  records["zz-user"] = {{"workflowId", "zz-user"}, {"title", "沙发"}, {"fields", {field}}, {"updatedAt", 5}};
  records["no-payload"] = {{"workflowId", "no-payload"}, {"title", "空"}};
  records["aa-user"] = {{"workflowId", "aa-user"}, {"raw", {{"k", 1}}}, {"updatedAt", 5}};
  files::write_atomic(store, json::dump_pretty(records, 2));

  const auto reply = f.get("/api/config");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.find(kKey), std::string::npos);
  const Json config = Json::parse(reply.body);
  const Json unmerged_ids = Json::array({"2058554058318897153", "2058541134623891458"});
  std::vector<std::string> expected(unmerged_ids.begin(), unmerged_ids.end());
  expected.push_back("zz-user");
  expected.push_back("aa-user");
  EXPECT_EQ(workflow_ids(config), expected);
  const Json* user = workflow(config, "zz-user");
  ASSERT_NE(user, nullptr);
  EXPECT_EQ((*user)["title"], "沙发");
  ASSERT_EQ((*user)["fields"].size(), 1u);
  EXPECT_EQ((*user)["fields"][0].size(), 17u);
  EXPECT_EQ((*user)["fields"][0]["fieldValue"], "a sofa");

  // A store that cannot be used shows the record as the provider list holds it, and stays.
  for (const std::string bad : {"{broken", "\xEF\xBB\xBF{}"}) {
    files::write_atomic(store, bad);
    const auto r = f.get("/api/config");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(workflow_ids(Json::parse(r.body)), (std::vector<std::string>(unmerged_ids.begin(), unmerged_ids.end())));
    EXPECT_EQ(files::read(store).value_or(""), bad);
  }
}

}  // namespace
}  // namespace morvat
