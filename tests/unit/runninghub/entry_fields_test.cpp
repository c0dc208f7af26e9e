// Field roles, their order, media positions and overrides, and which saved entry a model id names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runninghub/entries.hpp"
#include "runninghub/entry_fields.hpp"
#include "unit/runninghub/fixture.hpp"

namespace morvat::runninghub {
namespace {

// Reduces a field list to its ids in order, so that a sort result can be compared with a plain
// list. A field without an id shows up as an empty string.
std::vector<std::string> ids(const Json& fields) {
  std::vector<std::string> out;
  for (const Json& f : fields) out.push_back(f.value("id", ""));
  return out;
}

// An explicit type goes first: an IMAGE field named "prompt" is an image. Without a type the name,
// the label or the value decides: "negative" and the label "提示词" give prompt, and "a.mp4" gives
// video. "texture" also counts as prompt while "width" stays text. A null field reads as text and
// must not throw.
TEST(RunningHubEntryFields, Roles) {
  const struct {
    Json field;
    const char* role;
  } cases[] = {
      {{{"fieldType", "IMAGE"}, {"fieldName", "prompt"}}, "image"},
      {{{"fieldName", "negative"}}, "prompt"},
      {{{"fieldName", "x"}, {"label", "提示词"}}, "prompt"},
      {{{"fieldName", "texture"}}, "prompt"},
      {{{"fieldName", "width"}}, "text"},
      {{{"fieldName", "steps"}, {"fieldType", "int"}}, "number"},
      {{{"fieldName", "s"}, {"fieldType", "SLIDER"}}, "slider"},
      {{{"fieldName", "clip"}, {"fieldValue", "a.mp4"}}, "video"},
      {nullptr, "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(rh_field_role(c.field), c.role) << c.field;
}

TEST(RunningHubEntryFields, OrderAndMediaIndexes) {
  const Json fields = Json::parse(R"([
    {"id": "t", "nodeId": "1", "fieldName": "text"},
    {"id": "i-none", "nodeId": "1", "fieldName": "a", "fieldType": "IMAGE"},
    {"id": "i5", "nodeId": "2", "fieldName": "b", "fieldType": "IMAGE", "imageOrder": 5},
    {"id": "i2.5", "nodeId": "3", "fieldName": "c", "fieldType": "IMAGE", "imageOrder": "2.5"},
    {"id": "i1", "nodeId": "4", "fieldName": "d", "fieldType": "IMAGE", "imageOrder": " 1 "},
    {"id": "n10", "nodeId": "10", "fieldName": "x"},
    {"id": "n9", "nodeId": "9", "fieldName": "x"},
    {"id": "n9a", "nodeId": "9a", "fieldName": "x"},
    {"id": "n01b", "nodeId": "01", "fieldName": "b"},
    {"id": "n1a", "nodeId": "1", "fieldName": "a"},
    {"id": "empty", "fieldName": "z"},
    {"id": "v", "nodeId": "2", "fieldName": "clip", "fieldType": "VIDEO"},
    {"id": "dup", "nodeId": "4", "fieldName": "d", "fieldType": "IMAGE"}
  ])");
  // Images come first: those with a whole-number imageOrder by that number (1, 5), then the rest
  // by node id (1, 3, 4), since "2.5" does not count as an order. The other fields follow by node
  // id and then by name. Node "01" equals "1", so "a", "b", "text" decide there; 9 precedes 10 as
  // a number, while "10" precedes "9a" as text.
  EXPECT_EQ(ids(rh_sort_fields(fields)),
            (std::vector<std::string>{"i1", "i5", "i-none", "i2.5", "dup", "empty", "n1a", "n01b", "t", "v", "n9", "n10",
                                      "n9a"}));
  // Null in place of a list gives an empty array, so callers can loop over the result without a
  // check.
  EXPECT_EQ(rh_sort_fields(nullptr), Json::array());
  const MediaIndexes indexes = rh_field_indexes(fields);
  EXPECT_EQ(indexes.size(), 5u);  // four image keys (one repeated) and the video
  // Indexes count positions in the sorted order, from zero, and are not the imageOrder numbers: i1
  // gets 0, i5 gets 1, i-none 2, i2.5 3 and dup 4. The key is the pair of node id and field name.
  EXPECT_EQ(indexes.at({"2", "b"}), 1u);
  EXPECT_EQ(indexes.at({"4", "d"}), 4u);  // the later of the two, the counter still at five
  // Videos have a counter of their own, so the first one is 0 although five images were counted.
  EXPECT_EQ(indexes.at({"2", "clip"}), 0u);
  EXPECT_TRUE(rh_field_indexes(Json::array()).empty());

  // Node ids "9", "10" and "1a" form a cycle: every field survives, nothing breaks.
  Json cyclic = Json::array();
  // "9" comes before "10" as a number, "10" before "1a" as text, and "1a" before "9" as text. No
  // strict order holds for all three, and std::sort has undefined behaviour with such a
  // comparison. The 180 fields carry distinct ids, so a lost or doubled one would show.
  for (int i = 0; i < 60; ++i) {
    for (const char* n : {"9", "10", "1a"}) cyclic.push_back({{"id", std::to_string(i) + n}, {"nodeId", n}, {"fieldName", "f"}});
  }
  const Json sorted = rh_sort_fields(cyclic);
  std::vector<std::string> a = ids(sorted), b = ids(cyclic);
  // A cycle has no correct order to expect, so both id lists are sorted and only their contents
  // are compared.
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
}

TEST(RunningHubEntryFields, Overrides) {
  // The spaces around the node id and the name are deliberate: the key "3::resolution" can match
  // only once both are trimmed.
  const Json field = {{"id", "3::seed"}, {"nodeId", " 3 "}, {"fieldName", " resolution "}};
  // Keys are tried from the most specific on: the field's id, then node id and name, then the bare
  // name, then the shared "workflow_resolution". An empty string or a null moves on to the next
  // key, but 0 and false are real values and stop the search. Params that are no object give
  // nothing.
  const struct {
    Json params;
    Json want;  // null: none
  } cases[] = {
      {{{"3::seed", "a"}, {"3::resolution", "b"}}, "a"},
      {{{"3::seed", ""}, {"3::resolution", "b"}}, "b"},
      {{{"3::seed", 0}, {"3::resolution", "b"}}, 0},
      {{{"3::seed", nullptr}, {"resolution", false}}, false},
      {{{"workflow_resolution", "2k"}}, "2k"},
      {Json::array(), nullptr},
      {nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto got = runninghub_workflow_param_value(field, c.params);
    if (c.want.is_null()) {
      EXPECT_FALSE(got) << c.params;
    } else {
      // ASSERT and not EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(got) << c.params;
      EXPECT_EQ(*got, c.want) << c.params;
    }
  }
  // The shared key is tied to the exact name "resolution"; a capital letter is enough to lose it.
  EXPECT_FALSE(runninghub_workflow_param_value({{"fieldName", "Resolution"}}, {{"workflow_resolution", "2k"}}));
  EXPECT_EQ(*runninghub_workflow_param_value({{"fieldName", "input_noise_scale"}}, {{"upscale_denoise", 0.4}}), 0.4);
  // A field without id and name must not pick up a parameter stored under an empty key.
  EXPECT_FALSE(runninghub_workflow_param_value(Json::object(), {{"", 1}}));
}

TEST(RunningHubEntryModels, ModelIds) {
  test::Fixture f;
  // Both apps answer to "abc", the first through its id because its appId is empty, the second
  // through its appId.
  const Json provider = Json::parse(R"({"id": "runninghub",
    "rh_apps": [{"appId": "", "id": "abc", "fields": [{"fieldName": "a"}], "workflowJson": {"x": 1}},
                {"appId": "abc", "fields": [{"fieldName": "second"}]}],
    "rh_workflows": [{"workflowId": "app:7", "fields": null, "workflowJson": [1]}]})");
  // The first match in the list wins, so the fields are those named "a". The entry's workflowJson
  // {"x": 1} is not handed on for an app; the result carries an empty object.
  const Json app = Json::parse(R"({"kind": "app", "id": "abc", "fields": [{"fieldName": "a"}],
    "optionalImageMode": "", "workflowJson": {}})");
  // Prefixes are matched in their exact case, while spaces around the whole text and around the id
  // are dropped. Only the leading prefix is cut off: "workflow:app:7" names the workflow "app:7",
  // not an app. Its null fields become an empty list, its workflowJson [1], being no object,
  // becomes {}, and the image mode defaults to "prune-workflow".
  const struct {
    Json model;
    Json want;
  } cases[] = {
      {"app:abc", app},
      {"rh-app:abc", app},
      {"  app: abc  ", app},
      {"APP:abc", nullptr},
      {"RH-app:abc", nullptr},
      {"app:", nullptr},
      {"app:   ", nullptr},
      {"app:nope", nullptr},
      {nullptr, nullptr},
      {"workflow:app:7", Json::parse(R"({"kind": "workflow", "id": "app:7", "fields": [],
                                        "optionalImageMode": "prune-workflow", "workflowJson": {}})")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runninghub_entry_config_from_model(*f.store, *f.workflows, provider, c.model), c.want) << c.model;
  }
  // A stored workflow wins over the entry in hand.
  f.dir.write("user/data/runninghub_workflows.json",
              R"({"app:7": {"workflowId": "app:7", "fields": [{"fieldName": "s"}], "optionalImageMode": "keep",
                            "workflowJson": {"1": {}}, "updatedAt": 5}})");
  // Fields, mode and workflowJson all come from the stored record; its updatedAt is not carried
  // into the result.
  EXPECT_EQ(runninghub_entry_config_from_model(*f.store, *f.workflows, provider, "workflow:app:7"),
            Json::parse(R"({"kind": "workflow", "id": "app:7", "fields": [{"fieldName": "s"}],
                            "optionalImageMode": "keep", "workflowJson": {"1": {}}})"));
}

}  // namespace
}  // namespace morvat::runninghub
