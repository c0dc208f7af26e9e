// The workflow store file: keys, payloads, the exact layout, lenient loading and the copy kept of
// an unreadable file.
#include <gtest/gtest.h>

#include <filesystem>

#include "runninghub/workflow_store.hpp"
#include "unit/runninghub/fixture.hpp"

namespace morvat::runninghub {
namespace {

using test::Fixture;

// Members are added in the order that ExactBytesAndOrder expects in the file. Json keeps insertion
// order, so moving a line here changes the bytes written.
Json config(const std::string& id, const std::string& title, std::int64_t updated = 5) {
  Json cfg = Json::object();
  cfg["workflowId"] = id;
  cfg["title"] = title;
  cfg["description"] = "";
  cfg["fields"] = Json::array();
  cfg["workflowJson"] = {{"1", {{"inputs", {{"text", "hi"}}}}}};
  cfg["optionalImageMode"] = "prune-workflow";
  cfg["raw"] = Json::object();
  cfg["updatedAt"] = updated;
  return cfg;
}

// Collects the copies by the start of their names; rfind with position 0 tests the prefix without
// searching further. The rest of the name varies, so it is not compared.
std::vector<std::filesystem::path> backups(const Fixture& f) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(f.locations().data_dir)) {
    if (e.path().filename().string().rfind("runninghub_workflows.json.bak-", 0) == 0) out.push_back(e.path());
  }
  return out;
}

TEST(RunningHubWorkflowStore, KeysAndPayloads) {
  // Text is trimmed and a number becomes its digits, so all three ids lead to the same record.
  for (const Json& id : {Json("1987"), Json(" 1987 "), Json(1987)}) EXPECT_EQ(runninghub_workflow_store_key(id), "1987");
  EXPECT_EQ(runninghub_workflow_store_key(Json("ABC")), "ABC");
  // Zero and false count as no id, just like null and blank text; they must not become the keys
  // "0" or "False".
  for (const Json& id : {Json(), Json(""), Json("   "), Json(0), Json(false)}) {
    EXPECT_EQ(runninghub_workflow_store_key(id), "") << id;
  }
  const Json bare = Json::parse(R"({"fields": [], "workflowJson": {}, "raw": {}})");
  EXPECT_FALSE(runninghub_workflow_config_has_payload(bare));
  // Each member is filled on its own in turn, since one non-empty member is enough. A list holding
  // a single empty record already counts as fields.
  for (const char* member : {"fields", "workflowJson", "raw"}) {
    Json cfg = bare;
    cfg[member] = std::string(member) == "fields" ? Json::array({Json::object()}) : Json{{"k", 1}};
    EXPECT_TRUE(runninghub_workflow_config_has_payload(cfg)) << member;
  }
  for (const Json& other : {Json::array({1}), Json("x"), Json()}) EXPECT_FALSE(runninghub_workflow_config_has_payload(other));
}

TEST(RunningHubWorkflowStore, ExactBytesAndOrder) {
  Fixture f;
  // A store file that does not exist reads as an empty object, not as an error.
  EXPECT_EQ(f.workflows->read(), Json::object());
  std::filesystem::remove_all(f.locations().data_dir);  // the first save creates the folder
  f.workflows->update([](Json& store) {
    store["1987"] = config("1987", "客厅");
    store["2"] = config("2", "b");
    return true;
  });
  // Replacing an existing key keeps its place, so "1987" must still come first in the file below.
  f.workflows->update([](Json& store) {
    store["1987"] = config("1987", "卧室", 9);
    return true;
  });
  // Spells out the expected text instead of dumping Json, so that a change of layout is noticed:
  // two spaces of indentation, empty lists and objects on one line and non-ASCII titles unescaped.
  // The file ends right after the closing brace, without a newline.
  const auto record = [](const std::string& id, const std::string& title, int updated) {
    return "  \"" + id + "\": {\n    \"workflowId\": \"" + id + "\",\n    \"title\": \"" + title +
           "\",\n    \"description\": \"\",\n    \"fields\": [],\n    \"workflowJson\": {\n      \"1\": {\n"
           "        \"inputs\": {\n          \"text\": \"hi\"\n        }\n      }\n    },\n"
           "    \"optionalImageMode\": \"prune-workflow\",\n    \"raw\": {},\n    \"updatedAt\": " +
           std::to_string(updated) + "\n  }";
  };
  EXPECT_EQ(f.dir.read("user/data/runninghub_workflows.json"),
            "{\n" + record("1987", "卧室", 9) + ",\n" + record("2", "b", 5) + "\n}");
  EXPECT_EQ(f.workflows->read()["1987"]["title"], "卧室");
  // A change that asks for no write writes nothing.
  const auto before = std::filesystem::last_write_time(f.workflows->path());
  // erase returns 0 for a missing key, so the callback returns false and the file must not be
  // touched. The unchanged write time proves it.
  f.workflows->update([](Json& store) { return store.erase("missing") > 0; });
  EXPECT_EQ(std::filesystem::last_write_time(f.workflows->path()), before);
}

TEST(RunningHubWorkflowStore, UnusableFilesReadEmptyAndAreKept) {
  // The contents cover valid JSON that is not an object, an empty file, JSON cut off in the
  // middle, a doubled byte order mark and bytes that are not UTF-8.
  for (const std::string content : {"[]", "null", "5", "", "{\"a\": {\"b\"", "\xEF\xBB\xBF\xEF\xBB\xBF{\"a\": {}}", "\xFF\xFE"}) {
    Fixture f;
    f.dir.write("user/data/runninghub_workflows.json", content);
    EXPECT_EQ(f.workflows->read(), Json::object());
    EXPECT_EQ(load_runninghub_workflow_store(f.workflows->path()), Json::object());
    // Reading alone reports nothing; the one line naming the copy appears after the update.
    EXPECT_TRUE(f.lines.empty());
    f.workflows->update([](Json& store) {
      store["n"] = config("n", "new");
      return true;
    });
    const auto kept = backups(f);
    ASSERT_EQ(kept.size(), 1u) << content;
    // The copy must hold the original bytes, because the update has replaced the file itself.
    EXPECT_EQ(f.dir.read("user/data/" + kept[0].filename().string()), content);
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_NE(f.lines[0].find(kept[0].filename().string()), std::string::npos);
    EXPECT_EQ(f.workflows->read()["n"]["title"], "new");
  }
  // Without an earlier file there is nothing to keep, so the save makes no copy and reports
  // nothing.
  Fixture missing;
  missing.workflows->update([](Json& store) {
    store["n"] = config("n", "new");
    return true;
  });
  EXPECT_TRUE(backups(missing).empty());
  EXPECT_TRUE(missing.lines.empty());
}

}  // namespace
}  // namespace morvat::runninghub
