// The saved RunningHub workflow library over real sockets: what a save writes into the store and
// the provider file, the pick between stored, provider and built-in configurations, the sorted
// list, deletes with their tombstones, odd ids, concurrent saves, an unreadable store, and saves
// and deletes that cannot be finished.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "support/app_fixture.hpp"
#include "support/file_faults.hpp"
#include "support/temp_dir.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;
using test::AppFixture;

struct Call {
  int status;
  Json body;
};

const Json kField = {{"nodeId", "6"}, {"fieldName", "text"}, {"fieldValue", "沙发"}};
const Json kLink = {{"nodeId", "3"}, {"fieldName", "model"}, {"fieldValue", " [\"4\", 0] "}};

class RunningHubLibrary : public ::testing::Test {
 protected:
  RunningHubLibrary() {
    // A built-in definition with one template that carries content.
    const Json tpl = {{"workflowId", "tpl-1"}, {"title", "模板"}, {"fields", {kField}}, {"updatedAt", 1}};
    fs::create_directories(f.program_dir() / "static" / "runninghub");
    files::write_atomic(f.program_dir() / "static" / "runninghub" / "api_providers.json",
                        Json{{"providers", {{{"id", "runninghub"}, {"name", "RunningHub"}, {"rh_workflows", {tpl}}}}}}.dump());
  }

  Call call(std::string_view method, std::string_view target, const Json& body = nullptr) const {
    test::HeaderPairs h;
    if (!body.is_null()) h.emplace_back("Content-Type", "application/json");
    const auto r = f.request(method, target, h, body.is_null() ? "" : body.dump());
    Json parsed;
    try {
      parsed = json::parse(r.body);
    } catch (...) {
      parsed = r.body;
    }
    return {r.status, parsed};
  }
  fs::path store_file() const { return f.user_data_dir() / "data" / "runninghub_workflows.json"; }
  std::string store_text() const { return files::read(store_file()).value_or(""); }
  Json providers_entries() const {
    const Json list = Json::parse(files::read(f.user_data_dir() / "data" / "api_providers.json").value_or("[]"));
    for (const Json& p : list) {
      if (p["id"] == "runninghub") return p["rh_workflows"];
    }
    return Json::array();
  }
  Json provider_entry(std::string_view id) const {
    for (const Json& e : providers_entries()) {
      if (e["workflowId"] == id) return e;
    }
    return nullptr;
  }

  AppFixture f;
};

TEST_F(RunningHubLibrary, SaveWritesTheStoreAndTheProviderEntry) {
  const Json body = {{"workflowId", "ignored"}, {"title", "  沙发工作流  "}, {"description", " d "},
                     {"fields", {kField, kLink}}, {"updatedAt", 5}, {"optionalImageMode", ""}};
  Call r = call("PUT", "/api/runninghub/workflows/%20wf-1%20", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["success"], true);
  const Json saved = r.body["workflow"];
  EXPECT_EQ(saved["workflowId"], "wf-1");
  EXPECT_EQ(saved["title"], "沙发工作流");
  EXPECT_EQ(saved["description"], " d ");
  ASSERT_EQ(saved["fields"].size(), 1u);  // the node link is dropped
  EXPECT_EQ(saved["fields"][0].size(), 17u);
  EXPECT_EQ(saved["optionalImageMode"], "prune-workflow");
  EXPECT_NE(saved["updatedAt"], 5);
  const std::string text = store_text();
  EXPECT_EQ(text, json::dump_pretty(Json{{"wf-1", saved}}, 2));
  EXPECT_NE(text.find("沙发工作流"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  const Json entry = provider_entry("wf-1");
  ASSERT_TRUE(entry.is_object());
  EXPECT_EQ(entry["title"], "沙发工作流");
  EXPECT_EQ(entry["updatedAt"], saved["updatedAt"]);

  // A second save of the same id replaces the record in place, strictly later.
  ASSERT_EQ(call("PUT", "/api/runninghub/workflows/wf-0", {{"title", "a"}}).status, 200);
  r = call("PUT", "/api/runninghub/workflows/wf-1", {{"title", ""}, {"raw", {{"k", 1}}}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["workflow"]["title"], "wf-1");
  EXPECT_GT(r.body["workflow"]["updatedAt"].get<std::int64_t>(), saved["updatedAt"].get<std::int64_t>());
  const Json store = Json::parse(store_text());
  EXPECT_EQ(store.begin().key(), "wf-1");
  EXPECT_EQ(store["wf-1"]["fields"], Json::array());

  // Refusals: an empty id, a body of the wrong shape.
  EXPECT_EQ(call("PUT", "/api/runninghub/workflows/", {{"title", "x"}}).body["detail"], "workflowId 必填");
  EXPECT_EQ(call("PUT", "/api/runninghub/workflows/%20", {{"title", "x"}}).status, 400);
  EXPECT_EQ(call("PUT", "/api/runninghub/workflows/x", {{"fields", "no"}}).status, 422);
  EXPECT_EQ(Json::parse(store_text()).size(), 2u);
}

TEST_F(RunningHubLibrary, ReadListAndDelete) {
  // Stored records, one of them also in the provider list with a later time.
  Json store = Json::object();
  store["b/slash"] = {{"workflowId", "b/slash"}, {"title", "beta"}, {"fields", {kField}}, {"updatedAt", 10}};
  store["tpl-1"] = {{"workflowId", "tpl-1"}, {"title", "stored"}, {"raw", {{"k", 1}}}, {"updatedAt", 99}};
  store["odd"] = "not a record";
  store["a"] = {{"workflowId", "a"}, {"title", "Beta"}, {"updatedAt", 1}};
  files::write_atomic(store_file(), json::dump_pretty(store, 2));
  files::write_atomic(f.user_data_dir() / "data" / "api_providers.json",
                      Json::array({{{"id", "runninghub"}, {"name", "RunningHub"},
                                    {"rh_workflows", {{{"workflowId", "b/slash"}, {"title", "provider"},
                                                       {"fields", {kField}}, {"updatedAt", 11}},
                                                      {{"workflowId", "p-only"}, {"title", "alpha"}, {"raw", {{"x", 1}}}},
                                                      {{"workflowId", "empty"}, {"title", "nothing"}}}}}})
                          .dump());

  // The pick: the template wins over the stored record; a strictly newer provider entry wins.
  EXPECT_EQ(call("GET", "/api/runninghub/workflows/tpl-1").body["workflow"]["source"], "static_template");
  EXPECT_EQ(call("GET", "/api/runninghub/workflows/b%2Fslash").body["workflow"]["title"], "provider");
  EXPECT_EQ(call("GET", "/api/runninghub/workflows/b/slash").body["workflow"]["source"], "api_providers");
  EXPECT_EQ(call("GET", "/api/runninghub/workflows/a").body["workflow"]["title"], "Beta");
  for (const char* missing : {"odd", "empty", "nobody", "fetch"}) {
    const Call r = call("GET", std::string("/api/runninghub/workflows/") + missing);
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_EQ(r.body["detail"], "RunningHub 工作流未找到");
  }

  const Call list = call("GET", "/api/runninghub/workflows");
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> titles, ids;
  for (const Json& item : list.body["workflows"]) {
    titles.push_back(item["title"]);
    ids.push_back(item["workflowId"]);
  }
  // Upper-case first; the provider list names the built-in "tpl-1", so its template shows.
  EXPECT_EQ(titles, (std::vector<std::string>{"Beta", "alpha", "provider", "模板"}));
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "p-only", "b/slash", "tpl-1"}));
  EXPECT_EQ(list.body["workflows"][0], Json::parse(R"({"workflowId": "a", "title": "Beta", "fieldCount": 0,
                                                       "updatedAt": 1, "description": ""})"));

  // Deletes: unknown ids change nothing; a provider-only id goes; a built-in one leaves a tombstone.
  const std::string before = store_text();
  EXPECT_EQ(call("DELETE", "/api/runninghub/workflows/nobody").status, 404);
  EXPECT_EQ(store_text(), before);
  EXPECT_EQ(call("DELETE", "/api/runninghub/workflows/p-only").status, 200);
  EXPECT_TRUE(provider_entry("p-only").is_null());
  EXPECT_EQ(call("DELETE", "/api/runninghub/workflows/tpl-1").status, 200);
  EXPECT_FALSE(Json::parse(store_text()).contains("tpl-1"));
  const Json tombstone = provider_entry("tpl-1");
  ASSERT_TRUE(tombstone.is_object());
  EXPECT_EQ(tombstone["hidden"], true);
  EXPECT_EQ(tombstone["enabled"], false);
  EXPECT_EQ(call("DELETE", "/api/runninghub/workflows/b%2Fslash").status, 200);
  EXPECT_EQ(call("GET", "/api/runninghub/workflows/b/slash").status, 404);
}

TEST_F(RunningHubLibrary, ConcurrentSavesAndAnUnreadableStore) {
  files::write_atomic(store_file(), "{broken");
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([this, i] {
      const Call r = call("PUT", "/api/runninghub/workflows/c-" + std::to_string(i), {{"fields", {kField}}});
      EXPECT_EQ(r.status, 200);
    });
  }
  for (auto& t : threads) t.join();
  const Json store = Json::parse(store_text());
  EXPECT_EQ(store.size(), 20u);
  std::size_t mirrored = 0;
  for (const Json& e : providers_entries()) mirrored += e["workflowId"].get<std::string>().rfind("c-", 0) == 0;
  EXPECT_EQ(mirrored, 20u);
  // The unreadable store was moved aside, not lost.
  bool kept = false;
  for (const auto& e : fs::directory_iterator(store_file().parent_path())) {
    if (e.path().filename().string().rfind("runninghub_workflows.json.bak-", 0) == 0) {
      kept = files::read(e.path()).value_or("") == "{broken";
    }
  }
  EXPECT_TRUE(kept);
}

// A save or delete that cannot be finished, in its store write or in its mirror into the provider
// file, answers the error and leaves both files, the data folder and what the routes show as they
// were; with room again the same request goes through.
TEST_F(RunningHubLibrary, ASaveOrDeleteThatCannotBeFinishedLeavesBothFilesAsTheyWere) {
  ASSERT_EQ(call("PUT", "/api/runninghub/workflows/wf-1", {{"title", "一"}, {"fields", {kField}}}).status, 200);
  const fs::path providers_file = f.user_data_dir() / "data" / "api_providers.json";
  const struct {
    const char* name;
    std::string method, target;
    Json body;
  } requests[] = {
      {"a changed workflow", "PUT", "/api/runninghub/workflows/wf-1", {{"title", "二"}, {"raw", {{"k", 2}}}}},
      {"a new workflow", "PUT", "/api/runninghub/workflows/wf-2", {{"title", "新"}, {"fields", {kField}}}},
      {"a deleted workflow", "DELETE", "/api/runninghub/workflows/wf-1", nullptr},
      {"a deleted built-in workflow", "DELETE", "/api/runninghub/workflows/tpl-1", nullptr},
  };
  const struct {
    const char* name;
    test::FileFault fault;
    int status;
  } faults[] = {
      {"the mirror finds a full disk", {.call = test::FileCall::Write, .path_part = "api_providers", .error = ENOSPC}, 507},
      {"the mirror cannot be begun", {.call = test::FileCall::Open, .path_part = "/.api_providers.json.", .error = EIO}, 500},
      {"the mirror cannot be renamed into place", {.call = test::FileCall::Rename, .path_part = "api_providers", .error = EIO}, 500},
      {"the store finds a full disk", {.call = test::FileCall::Write, .path_part = "runninghub_workflows", .error = ENOSPC}, 507},
  };
  for (const auto& r : requests) {
    // Also over a store file that holds no object: it is kept aside only by a save that is made.
    for (const bool unusable : {false, true}) {
      const std::string kept = store_text();
      if (unusable) files::write_atomic(store_file(), "[]");
      const std::string store = store_text();
      const std::string providers = files::read(providers_file).value_or("");
      const std::set<std::string> names = test::entries_below(f.user_data_dir() / "data");
      const std::string list = f.get("/api/runninghub/workflows").body;
      const std::string shown = f.get("/api/providers").body;
      for (const auto& c : faults) {
        SCOPED_TRACE(std::string(r.name) + ", " + c.name + (unusable ? ", over a store that holds no object" : ""));
        Call reply;
        {
          test::FailingFileCalls failing(c.fault);
          reply = call(r.method, r.target, r.body);
          EXPECT_GE(failing.failed(), 1);
        }
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(store_text(), store);
        EXPECT_EQ(files::read(providers_file).value_or(""), providers);
        EXPECT_EQ(test::entries_below(f.user_data_dir() / "data"), names);
        EXPECT_EQ(f.get("/api/runninghub/workflows").body, list);
        EXPECT_EQ(f.get("/api/providers").body, shown);
      }
      if (unusable) files::write_atomic(store_file(), kept);
    }
    const Call done = call(r.method, r.target, r.body);
    EXPECT_EQ(done.status, 200) << r.name << ": " << done.body;
  }
  // The requests went through in the end: wf-2 in both files, wf-1 and the built-in gone.
  EXPECT_EQ(Json::parse(store_text()).size(), 1u);
  EXPECT_TRUE(provider_entry("wf-2").is_object());
  EXPECT_TRUE(provider_entry("wf-1").is_null());
  EXPECT_EQ(provider_entry("tpl-1")["hidden"], true);
}

// The mirror cannot be written and the store cannot be put back either: the answer says the save
// is half done, and the next start puts the store back, so both files are as they were (no store,
// when the save was the first). Until then the routes show the store last answered, and a save
// starts from it; a save that cannot take the kept store back in place is refused, so no start
// undoes an answered save.
TEST_F(RunningHubLibrary, ASaveHalfDoneIsSaidSoAndTheNextStartPutsTheStoreBack) {
  const fs::path providers_file = f.user_data_dir() / "data" / "api_providers.json";
  const struct {
    const char* name;
    bool first_save;          // no store file before the save
    test::FileFault put_back;  // the store goes into place; putting it back fails once
    test::FileFault keep_cannot_go;
  } forms[] = {
      {"a store saved before", false,
       {.call = test::FileCall::Rename, .path_part = "runninghub_workflows", .error = EIO, .skip = 1, .times = 1},
       {.call = test::FileCall::Rename, .path_part = ".earlier", .error = EIO}},
      {"the first save", true,
       {.call = test::FileCall::Unlink, .path_part = "/runninghub_workflows.json", .error = EIO, .times = 1},
       {.call = test::FileCall::Unlink, .path_part = "/runninghub_workflows.json", .error = EIO}},
  };
  enum class After { Start, Save, SaveThatCannotTakeTheKeptBack };
  for (const auto& form : forms) {
    for (const After after : {After::Start, After::Save, After::SaveThatCannotTakeTheKeptBack}) {
      SCOPED_TRACE(std::string(form.name) + (after == After::Start  ? ", then a start"
                                             : after == After::Save ? ", then a save and a start"
                                                                    : ", then a save that cannot be made, and a start"));
      fs::remove(store_file());
      fs::remove(providers_file);
      f.restart();
      if (!form.first_save) {
        ASSERT_EQ(call("PUT", "/api/runninghub/workflows/wf-1", {{"title", "一"}, {"fields", {kField}}}).status, 200);
      }
      const std::string store = store_text();
      const std::string providers = files::read(providers_file).value_or("");
      const std::set<std::string> names = test::entries_below(f.user_data_dir() / "data");
      const std::string list = f.get("/api/runninghub/workflows").body;
      Call reply;
      {
        test::FailingFileCalls failing(std::vector<test::FileFault>{
            {.call = test::FileCall::Rename, .path_part = "api_providers", .error = EIO}, form.put_back});
        reply = call("PUT", "/api/runninghub/workflows/wf-2", {{"title", "新"}, {"fields", {kField}}});
      }
      EXPECT_EQ(reply.status, 500) << reply.body;
      EXPECT_TRUE(reply.body["detail"].get<std::string>().starts_with("保存未完成：runninghub_workflows.json ")) << reply.body;
      EXPECT_NE(store_text().find("wf-2"), std::string::npos);  // half done
      EXPECT_EQ(f.get("/api/runninghub/workflows").body, list);
      EXPECT_EQ(call("GET", "/api/runninghub/workflows/wf-2").status, 404);

      if (after == After::Save) {
        ASSERT_EQ(call("PUT", "/api/runninghub/workflows/wf-3", {{"title", "三"}, {"fields", {kField}}}).status, 200);
      } else if (after == After::SaveThatCannotTakeTheKeptBack) {
        test::FailingFileCalls failing(form.keep_cannot_go);
        EXPECT_EQ(call("PUT", "/api/runninghub/workflows/wf-3", {{"title", "三"}, {"fields", {kField}}}).status, 500);
      }
      f.restart();
      EXPECT_EQ(call("GET", "/api/runninghub/workflows/wf-2").status, 404);
      EXPECT_EQ(call("GET", "/api/runninghub/workflows/wf-3").status, after == After::Save ? 200 : 404);
      EXPECT_EQ(call("GET", "/api/runninghub/workflows/wf-1").status, form.first_save ? 404 : 200);
      if (after != After::Save) {
        EXPECT_EQ(store_text(), store);
        EXPECT_EQ(files::read(providers_file).value_or(""), providers);
        EXPECT_EQ(test::entries_below(f.user_data_dir() / "data"), names);
      } else {
        EXPECT_EQ(Json::parse(store_text()).size(), form.first_save ? 1u : 2u);
        EXPECT_TRUE(provider_entry("wf-3").is_object());
        EXPECT_TRUE(provider_entry("wf-2").is_null());
      }
    }
  }
}

}  // namespace
}  // namespace morvat
