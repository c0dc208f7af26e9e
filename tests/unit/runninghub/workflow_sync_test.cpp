// Workflow configurations from templates and provider entries, the choice between them, the
// display merge and the writes into the provider file.
#include <gtest/gtest.h>

#include <thread>

#include "runninghub/workflow_configs.hpp"
#include "runninghub/workflow_sync.hpp"
#include "unit/runninghub/fixture.hpp"

namespace morvat::runninghub {
namespace {

using test::Fixture;

// The two workflows the built-in RunningHub record always lists after the definition's.
const std::string kDefault1 = "2058554058318897153", kDefault2 = "2058541134623891458";
// The value is the text of a link to another node, not something a user can enter. Templates and
// synced entries are expected to drop this field and keep kTextField.
const Json kLinkField = {{"nodeId", "2"}, {"fieldName", "model"}, {"fieldValue", R"(["4", 0])"}};
const Json kTextField = {{"nodeId", "1"}, {"fieldName", "text"}, {"fieldValue", "hi"}};

// A definition with one template that has a payload and one without.
Json definition() {
  Json tpl = {{"workflowId", "42"}, {"title", "模板"}, {"fields", {kTextField, kLinkField}}};
  // Has a title but no fields, workflow or raw data. It can therefore be found as an entry but
  // never serves as a configuration.
  Json empty = {{"workflowId", "tpl-empty"}, {"title", "Empty"}};
  return Json{{"providers", {{{"id", "runninghub"}, {"name", "RunningHub"}, {"rh_workflows", {tpl, empty}}}}}};
}

// A complete stored configuration with a payload. The tests mostly vary updated, because that time
// decides between the store and the provider file, and title, which shows who won.
Json stored(const std::string& id, std::int64_t updated, const std::string& title = "stored") {
  return {{"workflowId", id}, {"title", title}, {"description", "d"}, {"fields", {kTextField}},
          {"workflowJson", Json::object()}, {"optionalImageMode", "prune-workflow"}, {"raw", Json::object()},
          {"updatedAt", updated}};
}

// Returns a copy, or null when the list has no such record. Every record must have an id, since a
// const Json may not be asked for a missing member.
Json runninghub_record(const Json& providers) {
  for (const Json& p : providers) {
    if (p["id"] == "runninghub") return p;
  }
  return nullptr;
}

// Lists the keys in the order of the entries, so the tests can check content and order in one
// comparison.
std::vector<std::string> keys_of(const Json& entries) {
  std::vector<std::string> out;
  for (const Json& e : entries) out.push_back(runninghub_entry_key(e));
  return out;
}

TEST(RunningHubWorkflowConfigs, TemplatesAndSelection) {
  Fixture f;
  f.write_definition(definition());
  // The id is trimmed but then compared as text: " 42 " is found, "042" is not.
  const Json tpl = runninghub_static_workflow_config(*f.store, Json(" 42 "));
  ASSERT_TRUE(tpl.is_object());
  EXPECT_EQ(tpl["source"], "static_template");
  EXPECT_EQ(tpl["fields"].size(), 1u);  // the saved node link is left out
  EXPECT_TRUE(runninghub_static_workflow_config(*f.store, Json("042")).is_null());
  EXPECT_TRUE(runninghub_static_workflow_config(*f.store, Json("tpl-empty")).is_null());
  // The entry lookup finds the template that the configuration lookup above refused for its
  // missing payload.
  EXPECT_EQ(runninghub_static_workflow_entry(*f.store, Json("tpl-empty"))["title"], "Empty");

  const Json local = stored("7", 1000, "local"), provider = stored("7", 1000, "provider");
  // Returns the title of the chosen configuration, so each expectation below names the winner;
  // "null" means that none was chosen.
  const auto pick = [&](const Json& a, const Json& b, const std::string& id) {
    const Json chosen = runninghub_select_workflow_config(*f.store, a, b, Json(id));
    return chosen.is_null() ? std::string("null") : chosen["title"].get<std::string>();
  };
  // A template with a payload wins even over a stored configuration with the much later time 9999.
  EXPECT_EQ(pick(stored("42", 9999), Json(), "42"), "模板");
  EXPECT_EQ(pick(Json(), provider, "42"), "模板");
  // The template alone is not enough: with neither a stored nor a provider configuration the
  // answer stays null.
  EXPECT_EQ(pick(Json(), Json(), "42"), "null");
  // At equal times the stored configuration wins, and the provider's needs a later one: 1001 beats
  // 1000. The display merge settles a tie the other way round.
  EXPECT_EQ(pick(local, provider, "7"), "local");
  EXPECT_EQ(pick(local, stored("7", 1001, "provider"), "7"), "provider");
  // A time given as text is read as a number, so "999" loses to 1000. Text that is not a number
  // ranks below even 1, as the next case shows.
  Json text_time = local;
  text_time["updatedAt"] = "999";
  EXPECT_EQ(pick(text_time, provider, "7"), "provider");
  text_time["updatedAt"] = "abc";
  EXPECT_EQ(pick(text_time, stored("7", 1, "provider"), "7"), "provider");
  // The stored configuration wins by its time 2000 although it has no payload left; emptiness does
  // not disqualify it here.
  Json bare = stored("7", 2000, "bare");
  bare["fields"] = Json::array();
  EXPECT_EQ(pick(bare, provider, "7"), "bare");
  // A value that is not an object counts as absent on either side, whatever it contains.
  EXPECT_EQ(pick(local, Json::array(), "7"), "local");
  EXPECT_EQ(pick(Json("x"), provider, "7"), "provider");
  EXPECT_EQ(pick(Json(), Json(), "7"), "null");
  // The template for this id has no payload, so it does not override the user's configuration.
  EXPECT_EQ(pick(stored("tpl-empty", 1, "user"), Json(), "tpl-empty"), "user");
}

TEST(RunningHubWorkflowConfigs, ProviderEntriesAndEntriesFromConfigs) {
  Fixture f;
  // One entry with a field and one without a payload; only the first can serve as a configuration.
  f.write_providers(R"([{"id": "runninghub", "name": "RunningHub", "rh_workflows": [
      {"workflowId": "42", "title": "Mine", "fields": [{"nodeId": "1", "fieldName": "a"}]},
      {"workflowId": "empty", "title": "No payload"}]}])");
  const Json cfg = runninghub_provider_workflow_config(*f.store, Json(" 42 "));
  ASSERT_TRUE(cfg.is_object());
  EXPECT_EQ(cfg["source"], "api_providers");
  // The entry in the file has no description, so the reader fills in an empty one.
  EXPECT_EQ(cfg["description"], "");
  EXPECT_TRUE(runninghub_provider_workflow_config(*f.store, Json("empty")).is_null());
  EXPECT_TRUE(runninghub_provider_workflow_config(*f.store, Json("042")).is_null());

  // An id alone is enough: it also becomes the workflowId, and the title is built from it. Without
  // any id there is no entry, as the null case below shows.
  const Json from_id = runninghub_workflow_entry_from_config(Json(), Json{{"id", "abc"}});
  EXPECT_EQ(from_id["id"], "abc");
  EXPECT_EQ(from_id["workflowId"], "abc");
  EXPECT_EQ(from_id["title"], "工作流 abc");
  EXPECT_EQ(from_id["enabled"], true);
  EXPECT_TRUE(runninghub_workflow_entry_from_config(Json(), Json::object()).is_null());

  const Json fallback = {{"workflowId", "w"}, {"enabled", false}, {"thumbnail", "t.jpg"},
                         {"workflowJson", {{"1", Json::object()}}}, {"raw", {{"r", 1}}}};
  // Members that are present count even when they are empty, so the fallback's workflow and raw
  // data are not used. Enabled and thumbnail are absent here and do come from the fallback.
  const Json own_empty = runninghub_workflow_entry_from_config(
      Json{{"workflowJson", Json::object()}, {"raw", Json::object()}}, fallback);
  EXPECT_EQ(own_empty["enabled"], false);
  EXPECT_EQ(own_empty["thumbnail"], "t.jpg");
  EXPECT_FALSE(own_empty.contains("workflowJson"));  // an empty workflow is not kept by normalisation
  // The counterpart: with workflowJson and raw absent, both are taken from the fallback.
  const Json takes_fallback = runninghub_workflow_entry_from_config(Json{{"title", "T"}}, fallback);
  EXPECT_EQ(takes_fallback["workflowJson"], fallback["workflowJson"]);
  EXPECT_EQ(takes_fallback["raw"], fallback["raw"]);
  // Enabled defaults to true when neither side states it.
  EXPECT_EQ(runninghub_workflow_entry_from_config(Json{{"workflowId", "w"}}, Json{{"name", "N"}})["enabled"], true);
}

TEST(RunningHubWorkflowMerge, DisplayMerge) {
  // The entries cover a tie in time, a real hidden flag, a hidden flag of 1 and an item that is
  // not a record.
  const Json provider = Json::parse(R"({"id": "runninghub", "rh_workflows": [
      {"id": "own", "workflowId": "own", "title": "Own", "updatedAt": 1000, "thumbnail": "own.jpg", "enabled": false,
       "fields": [{"nodeId": "9", "fieldName": "x"}]},
      {"id": "gone", "workflowId": "gone", "title": "Hidden", "hidden": true},
      {"id": "one", "workflowId": "one", "title": "Not hidden", "hidden": 1},
      "not a record"]})");
  // new-b stands before new-a on purpose, to show that added entries follow the order of the store
  // and are not sorted. The bare record has no payload and junk is not a record, so neither may
  // appear.
  const Json store = {{"new-b", stored("new-b", 5, "B")},
                      {"own", stored("own", 1000, "same time")},
                      {"gone", stored("gone", 5)},
                      {"one", stored("one", 5, "overlaid")},
                      {"bare", {{"workflowId", "bare"}, {"fields", Json::array()}}},
                      {"junk", 5},
                      {"new-a", stored("new-a", 5, "A")}};
  const Json copy = provider;
  const Json merged = runninghub_provider_merged_with(Json(), store, provider);
  // The merge works on its own copy; the provider passed in must stay as it was.
  EXPECT_EQ(provider, copy);
  // Entries of the provider keep their places, and those found only in the store follow after
  // them.
  EXPECT_EQ(keys_of(merged["rh_workflows"]), (std::vector<std::string>{"own", "gone", "one", "new-b", "new-a"}));
  const Json& own = merged["rh_workflows"][0];
  EXPECT_EQ(own["title"], "Own");  // equal times: the provider entry
  EXPECT_EQ(own["enabled"], false);
  EXPECT_EQ(own["thumbnail"], "own.jpg");
  // An entry with hidden set to true is left alone although the store has a payload for it;
  // otherwise a removed workflow would come back. A hidden value of 1 is not true, so the entry
  // "one" takes the stored title.
  EXPECT_EQ(merged["rh_workflows"][1]["hidden"], true);
  EXPECT_EQ(merged["rh_workflows"][1]["title"], "Hidden");
  EXPECT_EQ(merged["rh_workflows"][2]["title"], "overlaid");
  EXPECT_EQ(merged["rh_workflows"][3]["title"], "B");
  // The stored field has three members and comes out with 17, so entries from the store are
  // normalised like the others.
  EXPECT_EQ(merged["rh_workflows"][3]["fields"][0].size(), 17u);

  Json later = store;
  // One unit later than the entry's 1000 is enough for the stored configuration to win.
  later["own"]["updatedAt"] = 1001;
  EXPECT_EQ(runninghub_provider_merged_with(Json(), later, provider)["rh_workflows"][0]["title"], "same time");
  // A template decides whatever the store holds; thumbnail and enabled stay the entry's.
  const Json with_template = {{"rh_workflows", {{{"workflowId", "own"}, {"title", "模板"}, {"fields", {kTextField}}}}}};
  const Json templated = runninghub_provider_merged_with(with_template, later, provider)["rh_workflows"][0];
  EXPECT_EQ(templated["title"], "模板");
  EXPECT_EQ(templated["thumbnail"], "own.jpg");

  // The id must be exactly "runninghub": another case or a leading space returns the value
  // unchanged, as does anything that is not a record.
  for (const Json& other : {Json{{"id", "RunningHub"}}, Json{{"id", " runninghub"}}, Json::array(), Json()}) {
    EXPECT_EQ(runninghub_provider_merged_with(Json(), store, other), other);
  }
  // With neither templates nor stored configurations the provider comes back unchanged, down to
  // the item that is not a record.
  EXPECT_EQ(runninghub_provider_merged_with(Json(), Json::object(), provider), provider);

  // Of two entries with the same id the first stays, although the second carries a later time. The
  // stored time 0 is not later than the first entry's absent one, so its title stays too.
  const Json twice = Json::parse(R"({"id": "runninghub", "rh_workflows": [
      {"workflowId": "d", "title": "first"}, {"workflowId": "d", "title": "second", "updatedAt": 1}]})");
  const Json deduped = runninghub_provider_merged_with(Json(), Json{{"d", stored("d", 0, "stored")}}, twice);
  EXPECT_EQ(deduped["rh_workflows"].size(), 1u);
  EXPECT_EQ(deduped["rh_workflows"][0]["title"], "first");
}

TEST(RunningHubWorkflowMerge, SyncIntoTheList) {
  const providers::ProviderOptions options = providers::ProviderOptions::from(Upstreams());
  // Ten characters of id, an empty title and time 0 make the sync fill in both title and time.
  Json cfg = stored("abcdefghij", 0, "");
  cfg["fields"] = {kTextField, kLinkField};
  // The list starts empty, so the whole provider record has to be created, with 15 members. The
  // last argument is the time to use when the configuration has none.
  const Json list = *runninghub_providers_with_workflow(Json::array(), cfg, options, 123);
  ASSERT_EQ(list.size(), 1u);
  const Json& record = list[0];
  EXPECT_EQ(record.size(), 15u);
  EXPECT_EQ(record["base_url"], options.runninghub_default_base_url);
  ASSERT_EQ(record["rh_workflows"].size(), 1u);
  const Json& entry = record["rh_workflows"][0];
  // The title is built from the last six characters of the id: "abcdefghij" gives "efghij". The
  // shorter id "abc" at the end of the test is used whole.
  EXPECT_EQ(entry["title"], "工作流 efghij");
  EXPECT_EQ(entry["enabled"], true);
  EXPECT_EQ(entry["thumbnail"], "");
  EXPECT_EQ(entry["updatedAt"], 123);
  EXPECT_EQ(entry["fields"].size(), 1u);
  // The description of the configuration is kept as the note of the entry.
  EXPECT_EQ(entry["note"], "d");

  Json existing = Json::parse(R"([{"id": "runninghub", "rh_workflows": [
      {"id": "abc", "workflowId": "abc", "title": "Kept", "note": "old", "enabled": false, "thumbnail": "t.jpg"}]}])");
  // An empty title and an empty description are treated differently: the title "Kept" survives,
  // but the note "old" is cleared. Enabled and thumbnail stay the entry's own.
  Json update = stored("abc", 77, "");
  update["description"] = "";
  const Json changed = *runninghub_providers_with_workflow(existing, update, options, 1);
  const Json& kept = changed[0]["rh_workflows"][0];
  EXPECT_EQ(kept["title"], "Kept");
  EXPECT_EQ(kept["note"], "");
  EXPECT_EQ(kept["enabled"], false);
  EXPECT_EQ(kept["thumbnail"], "t.jpg");
  // The configuration's own time 77 is used, and the 1 passed in is ignored.
  EXPECT_EQ(kept["updatedAt"], 77);
  // A sync goes by workflowId. An empty one gives no list at all, even though id names an existing
  // entry, and the caller then has nothing to write.
  Json by_id_only = stored("", 1);
  by_id_only["id"] = "abc";
  EXPECT_FALSE(runninghub_providers_with_workflow(existing, by_id_only, options, 1).has_value());
  EXPECT_EQ(runninghub_providers_with_workflow(Json::array(), stored("abc", 1, ""), options, 1)->at(0)["rh_workflows"][0]["title"],
            "工作流 abc");
}

TEST(RunningHubWorkflowMerge, ProviderFileWritesAndTombstones) {
  Fixture f;
  f.write_definition(definition());
  sync_runninghub_workflow_to_provider(*f.store, stored("user-1", 5, "User one"));
  Json rh = runninghub_record(f.store->load_api_providers());
  // The definition's workflows come first, then the two built-in ones, and the synced one goes to
  // the end.
  EXPECT_EQ(keys_of(rh["rh_workflows"]), (std::vector<std::string>{"42", "tpl-empty", kDefault1, kDefault2, "user-1"}));

  // Removing a built-in workflow leaves a tombstone that a later sync keeps.
  remove_runninghub_workflow_from_provider(*f.store, Json("42"));
  // This second write has to carry the tombstone along; losing it would bring the template "42"
  // back at the next load.
  sync_runninghub_workflow_to_provider(*f.store, stored("user-2", 5));
  // The file is read directly because load_api_providers leaves hidden entries out, as the shorter
  // list below shows.
  const Json file = Json::parse(f.read_providers());
  const Json saved = runninghub_record(file);
  bool tombstone = false;
  for (const Json& e : saved["rh_workflows"]) {
    // The tombstone is hidden and disabled but keeps its title.
    if (runninghub_entry_key(e) == "42") tombstone = e["hidden"] == true && e["enabled"] == false && e["title"] == "模板";
  }
  EXPECT_TRUE(tombstone) << saved["rh_workflows"];
  rh = runninghub_record(f.store->load_api_providers());
  EXPECT_EQ(keys_of(rh["rh_workflows"]), (std::vector<std::string>{"tpl-empty", kDefault1, kDefault2, "user-1", "user-2"}));

  // A user-only workflow goes; an unknown one writes nothing.
  remove_runninghub_workflow_from_provider(*f.store, Json(" user-1 "));
  // The id was given with spaces around it and still matched. No definition lists user-1, so its
  // entry simply goes and needs no tombstone.
  rh = runninghub_record(f.store->load_api_providers());
  EXPECT_EQ(keys_of(rh["rh_workflows"]), (std::vector<std::string>{"tpl-empty", kDefault1, kDefault2, "user-2"}));
  const std::string before = f.read_providers();
  // The content alone would not reveal a rewrite with identical bytes, so the write time is
  // compared as well.
  const auto stamp = std::filesystem::last_write_time(f.dir / "user/data/api_providers.json");
  remove_runninghub_workflow_from_provider(*f.store, Json("nobody"));
  remove_runninghub_workflow_from_provider(*f.store, Json("  "));
  // A configuration with an id but no workflowId cannot be synced and must leave the file alone.
  sync_runninghub_workflow_to_provider(*f.store, Json{{"id", "x"}});
  EXPECT_EQ(f.read_providers(), before);
  EXPECT_EQ(std::filesystem::last_write_time(f.dir / "user/data/api_providers.json"), stamp);
}

TEST(RunningHubWorkflowMerge, ParallelSyncsBothSurvive) {
  Fixture f;
  for (int round = 0; round < 5; ++round) {
    // Each sync reads the whole file, adds an entry and writes it back. Unless the two are
    // serialised, the later write would drop the other's entry. The lambda refers to round, so
    // both threads are joined before it changes.
    std::thread a([&] { sync_runninghub_workflow_to_provider(*f.store, stored("a" + std::to_string(round), 1)); });
    std::thread b([&] { sync_runninghub_workflow_to_provider(*f.store, stored("b" + std::to_string(round), 1)); });
    a.join();
    b.join();
  }
  const std::vector<std::string> keys = keys_of(runninghub_record(f.store->load_api_providers())["rh_workflows"]);
  // All ten entries must be there; a single lost update in any round fails the test.
  for (int round = 0; round < 5; ++round) {
    for (const char* side : {"a", "b"}) {
      EXPECT_NE(std::find(keys.begin(), keys.end(), side + std::to_string(round)), keys.end());
    }
  }
}

TEST(RunningHubWorkflowMerge, MergeOverTheStoreFile) {
  Fixture f;
  f.workflows->update([](Json& store) {
    // The workflow goes into the store file only, so the provider record loaded below does not
    // know it yet.
    store["s1"] = stored("s1", 5, "Stored");
    return true;
  });
  const Json rh = runninghub_record(f.store->load_api_providers());
  const Json merged = runninghub_provider_with_workflow_store(*f.store, *f.workflows, rh);
  // The stored workflow is appended after the entries the loaded record already had.
  EXPECT_EQ(keys_of(merged["rh_workflows"]).back(), "s1");
  // A provider other than RunningHub passes through unchanged, even though the store has something
  // to add.
  const Json other = {{"id", "comfly"}};
  EXPECT_EQ(runninghub_provider_with_workflow_store(*f.store, *f.workflows, other), other);
}

}  // namespace
}  // namespace morvat::runninghub
