// Registry records, the catalog lists and model definitions (no network).
#include <gtest/gtest.h>

#include "runninghub/catalog.hpp"
#include "runninghub/registry.hpp"

namespace morvat::runninghub {
namespace {

// The double braces make an object with one member: nlohmann reads a list of pairs that start with
// a string as an object.
const Json A = {{"name_en", "A"}};
const Json B = {{"name_en", "B"}};

TEST(RunningHubRegistry, RecordsFoundInAnswers) {
  // The table fixes which list wins. An empty data list ends the search even though result holds
  // A, while an empty models list lets it go on into data.list. A top-level list beats
  // data.models. Entries that are not objects are dropped, so [A, "text", 5, B] gives [A, B], and
  // a string, number or null as the whole answer gives an empty array.
  const struct {
    Json raw, items;
  } cases[] = {
      {Json::array({A, "text", 5, B}), Json::array({A, B})},
      {{{"data", Json::array()}, {"result", Json::array({A})}}, Json::array()},
      {{{"models", Json::array()}, {"data", {{"list", Json::array({A})}}}}, Json::array({A})},
      {{{"result", {{"records", Json::array({A})}}}}, Json::array({A})},
      {{{"data", {{"items", Json::array({"x"})}}}}, Json::array()},
      {{{"list", Json::array({A})}, {"data", {{"models", Json::array({B})}}}}, Json::array({A})},
      {{{"data", {{"models", Json::array()}, {"data", Json::array({B})}}}}, Json::array({B})},
      {"text", Json::array()},
      {5, Json::array()},
      {Json(), Json::array()},
  };
  // The raw input is printed on failure, because the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(runninghub_registry_items_from_raw(c.raw), c.items) << c.raw;
}

TEST(RunningHubRegistry, ModelIdsAndBareRecords) {
  // An empty name is passed over for the id, and a numeric id comes back as text.
  EXPECT_EQ(runninghub_model_id(Json{{"name_en", ""}, {"id", 42}}), "42");
  EXPECT_EQ(runninghub_model_id(Json{{"endpoint", " a/b "}}), "a/b");
  // A name of two spaces is not empty, so it is chosen and then trimmed to nothing; the good id is
  // not tried.
  EXPECT_EQ(runninghub_model_id(Json{{"name_en", "  "}, {"id", "good"}}), "");
  EXPECT_EQ(runninghub_model_id(Json::array({1})), "");

  // The id is trimmed once and then used as both name and endpoint. The dump pins the member order
  // too.
  EXPECT_EQ(runninghub_registry_model_from_id(Json(" qwen/qwen-plus "), "chat").dump(),
            R"({"name_en":"qwen/qwen-plus","endpoint":"qwen/qwen-plus","output_type":"chat"})");
  // A blank id gives null and not an empty record, so callers have to expect null.
  EXPECT_TRUE(runninghub_registry_model_from_id(Json("   ")).is_null());
  // Without a given type the id decides: nothing telling in some-model leaves chat, while flux-dev
  // below becomes image.
  EXPECT_EQ(runninghub_registry_model_from_id(Json("some-model"))["output_type"], "chat");
  EXPECT_EQ(runninghub_registry_model_from_id(Json("x/text-to-video"), " VIDEO ")["output_type"], "video");
  EXPECT_EQ(runninghub_registry_model_from_id(Json("flux-dev"))["output_type"], "image");

  // A mutable copy, changed further down to show that a second call still returns the original
  // records.
  Json first = runninghub_registry_fallback();
  ASSERT_EQ(first.size(), 8u);
  // Name and endpoint differ in this record, which is why the lookup test below uses index 5 to
  // tell the two ways of finding it apart.
  EXPECT_EQ(first[5].dump(), R"({"name_en":"sora-2/text-to-video-official-stable",)"
                             R"("endpoint":"rhart-video-s-official/text-to-video","output_type":"video"})");
  first[0]["name_en"] = "changed";
  EXPECT_EQ(runninghub_registry_fallback()[0]["name_en"], "gpt-image-2/text-to-image-official-stable");
}

// The conversion throws on an entry that is not a string, so each use also checks the element
// type.
std::vector<std::string> texts(const Json& list) { return list.get<std::vector<std::string>>(); }

TEST(RunningHubCatalog, ListsFromRecords) {
  // No records does not mean no models: the built-in ones are filled in, four of each kind, twelve
  // together.
  const Json empty = runninghub_registry_payload(Json::array());
  EXPECT_EQ(texts(empty["chat_models"]),
            (std::vector<std::string>{"google/gemini-3.1-flash-lite-preview", "openai/gpt-5.1", "qwen/qwen-plus",
                                      "qwen/qwen3-vl-235b-a22b-instruct"}));
  EXPECT_EQ(empty["image_models"].size(), 4u);
  EXPECT_EQ(empty["video_models"].size(), 4u);
  EXPECT_EQ(empty["total"], 12);
  EXPECT_TRUE(std::is_sorted(empty["all"].begin(), empty["all"].end()));
  EXPECT_EQ(empty["protocol"], "runninghub");

  // The records cover a padded upper-case type, an empty output_type that gives way to outputType,
  // a repeated id, a built-in video id declared as image, a record without a name and an entry
  // that is no record.
  const Json records = Json::parse(R"([
    {"name_en": "chatty", "output_type": "chat"},
    {"name_en": "untyped"},
    {"name_en": "Zeta-v", "output_type": "  VIDEO "},
    {"name_en": "img-a", "output_type": "", "outputType": "image"},
    {"name_en": "img-a", "output_type": "image"},
    {"name_en": "sora-2/text-to-video-official-stable", "output_type": "image"},
    {"output_type": "image"},
    "not a record"
  ])");
  const Json payload = runninghub_registry_payload(records);
  const std::vector<std::string> image = texts(payload["image_models"]);
  EXPECT_EQ(std::count(image.begin(), image.end(), "img-a"), 1);
  EXPECT_NE(std::find(image.begin(), image.end(), "sora-2/text-to-video-official-stable"), image.end());
  EXPECT_EQ(texts(payload["video_models"]).front(), "Zeta-v");  // capitals sort first
  const std::vector<std::string> all = texts(payload["all"]);
  // The id is a built-in video and is also declared as image here, yet the combined list holds it
  // once.
  EXPECT_EQ(std::count(all.begin(), all.end(), "sora-2/text-to-video-official-stable"), 1);
  // Neither the chat record nor the untyped one is taken over from the registry.
  EXPECT_EQ(std::count(all.begin(), all.end(), "chatty") + std::count(all.begin(), all.end(), "untyped"), 0);
  // The twelve built-ins plus Zeta-v and img-a. The sora id was already among the twelve and adds
  // nothing.
  EXPECT_EQ(payload["total"], 14);
}

TEST(RunningHubCatalog, DefinitionsByIdEndpointAndPrefix) {
  const Json fallback = runninghub_registry_fallback();
  // Name, endpoint, endpoint with spaces and slashes around it, and endpoint behind the
  // openapi/v2/ prefix all have to reach the same record.
  for (const char* model : {"sora-2/text-to-video-official-stable", "rhart-video-s-official/text-to-video",
                            " /rhart-video-s-official/text-to-video/ ", "openapi/v2/rhart-video-s-official/text-to-video"}) {
    EXPECT_EQ(runninghub_model_definition_in(fallback, Json(model)), fallback[5]) << model;
  }
  // An id that matches nothing still gets a definition. The name stays as asked, the endpoint
  // loses the prefix, and the type is read from the words in the id.
  EXPECT_EQ(runninghub_model_definition_in(fallback, Json("openapi/v2/acme/text-to-video-pro")),
            Json::parse(R"({"name_en": "openapi/v2/acme/text-to-video-pro", "endpoint": "acme/text-to-video-pro",
                            "output_type": "video", "params": []})"));
  // An empty id keeps its empty name but borrows a default endpoint, so the endpoint is not blank.
  EXPECT_EQ(runninghub_model_definition_in(fallback, Json("")),
            Json::parse(R"({"name_en": "", "endpoint": "gpt-image-2/text-to-image-official-stable",
                            "output_type": "chat", "params": []})"));
  // Matching is case-sensitive. The stored record has no params member, so an empty params array
  // shows that a definition was made up instead of found.
  EXPECT_EQ(runninghub_model_definition_in(fallback, Json("SORA-2/text-to-video-official-stable"))["params"],
            Json::array());
}

}  // namespace
}  // namespace morvat::runninghub
