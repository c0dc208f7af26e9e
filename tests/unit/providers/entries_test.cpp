/*
 * Pins how provider entries, with their LoRAs, RunningHub apps, workflows and fields, are cleaned
 * into a fixed shape. Raw JSON goes in; out comes a record with trimmed texts, defaults and limits
 * applied, or a refusal with status 400 and a detail text. Values of a type that cannot be read
 * throw instead. Many checks compare dumped text, so member order is part of what they fix.
 */
#include "providers/entries.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "http/error.hpp"
#include "providers/runninghub_fields.hpp"

namespace morvat::providers {
namespace {

const ProviderOptions kOptions = ProviderOptions::from(Upstreams{});

Json normalize(const Json& item) { return normalize_provider(item, kOptions); }

// Returns the detail of a refused entry, or a marker text for an accepted one, so that a wrongly
// accepted entry shows up as a plain mismatch in the table. Exceptions of other types are not
// caught here.
std::string refusal(const Json& item) {
  try {
    normalize(item);
  } catch (const http::Error& e) {
    EXPECT_EQ(e.status(), 400);
    return e.detail().get<std::string>();
  }
  return "(accepted)";
}

TEST(ProviderEntries, RefusedEntriesAndTheirDetails) {
  // One character over the limit; a name of exactly 240 characters is accepted in a later test.
  const std::string long_name(241, 'm');
  // Ids of one character and of 41 are both refused, as are blanks and dots inside an id. Messages
  // name the entry by its name when it has one, otherwise by its id. The base URL's scheme must be
  // in lower case, so HTTPS is refused there. Control characters, including 0x7f, make a model
  // name invalid.
  const struct {
    Json item;
    std::string detail;
  } cases[] = {
      {{{"id", "a"}}, "API 平台 ID 不合法：a"},
      {{{"id", std::string(41, 'a')}}, "API 平台 ID 不合法：" + std::string(41, 'a')},
      {{{"id", "my api"}}, "API 平台 ID 不合法：my api"},
      {{{"id", "my.api"}}, "API 平台 ID 不合法：my.api"},
      {Json::object(), "API 平台 ID 不合法：(empty)"},
      {{{"id", "gw"}, {"name", "网关"}, {"base_url", "HTTPS://x"}}, "网关 的 Base URL 需要以 http:// 或 https:// 开头"},
      {{{"id", "gw"}, {"base_url", "x.example/v1"}}, "gw 的 Base URL 需要以 http:// 或 https:// 开头"},
      // The base URL is checked before the fixed ids empty it.
      {{{"id", "jimeng"}, {"base_url", "ftp://x"}}, "jimeng 的 Base URL 需要以 http:// 或 https:// 开头"},
      {{{"id", "gw"}, {"image_generation_endpoint", "/v1/a b"}}, "文生图端口 不合法，请填写类似 /v1/images/edits 的路径"},
      {{{"id", "gw"}, {"image_edit_endpoint", "v1/edits"}}, "图生图/编辑端口 需要以 /v1/... 开头，或填写完整 http(s) 地址"},
      {{{"id", "gw"}, {"chat_models", {"ok", "bad\nname"}}}, "模型名称不合法：bad\nname"},
      {{{"id", "gw"}, {"image_models", {long_name}}}, "模型名称不合法：" + long_name},
      // Image models are checked before chat models.
      {{{"id", "gw"}, {"chat_models", {"c\x01"}}, {"image_models", {"i\x7f"}}}, "模型名称不合法：i\x7f"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.item), c.detail) << c.item.dump();
}

TEST(ProviderEntries, CleanedFieldsInOrder) {
  // Each member carries a different kind of dirt: outer blanks, inner tabs and newlines, trailing
  // slashes, repeated models, unknown modes and a null flag.
  const Json item = {
      {"api_key", "sk-secret"},
      {"id", "  My-API_1 "},
      {"name", "Big\n\tGateway"},
      {"base_url", "https://gw.example/v1///"},
      {"protocol", "APIMART "},
      {"image_request_mode", "bogus"},
      {"image_models", {" m1 ", "m1", "", nullptr, "m2"}},
      {"model_protocols", {{" m1 ", "Gemini"}, {"m2", "gemini-vertex"}, {"", "openai"}, {"m3", "volcengine"}}},
      {"vertex_location", " US-East1 "},
      {"vertex_publisher", "   "},
      {"vertex_project_id", "my project"},
      {"volcengine_project_name", "a  b"},
      {"ms_defaults_version", 2.9},
      {"enabled", nullptr},
  };
  const Json entry = normalize(item);
  // The key is absent from the expected entry, so it must not be carried over. Inner blanks are
  // treated by member: the name and Volcengine project collapse them to one space, while the
  // Vertex project loses them. Of four model protocols just m1 remains, with its name trimmed and
  // its value lower-cased. The version 2.9 is cut to 2, and a null enabled reads as false.
  const Json expected = {
      {"id", "my-api_1"},
      {"name", "Big Gateway"},
      {"base_url", "https://gw.example/v1"},
      {"protocol", "apimart"},
      {"image_request_mode", "openai"},
      {"image_generation_endpoint", ""},
      {"image_edit_endpoint", ""},
      {"enabled", false},
      {"primary", false},
      {"image_models", {"m1", "m2"}},
      {"chat_models", Json::array()},
      {"video_models", Json::array()},
      {"model_protocols", {{"m1", "gemini"}}},
      {"ms_loras", Json::array()},
      {"ms_defaults_version", 2},
      {"rh_apps", Json::array()},
      {"rh_workflows", Json::array()},
      {"volcengine_project_name", "a b"},
      {"volcengine_region", ""},
      {"vertex_project_id", "myproject"},
      {"vertex_location", "us-east1"},
      {"vertex_publisher", "google"},
  };
  EXPECT_EQ(entry, expected);
  EXPECT_EQ(entry.dump(), expected.dump());  // member order too
  EXPECT_EQ(item["id"], "  My-API_1 ");      // the input is not changed
}

TEST(ProviderEntries, NamesProtocolsModesAndFixedIds) {
  // Each case checks a single member of the cleaned entry, so the rest of it may change without
  // touching the table.
  struct Case {
    Json item;
    std::string member;
    Json value;
  };
  // Fixed ids bring their own values: jimeng drops its base URL and overrides the protocol, and
  // volcengine fills in region and project, but modelscope keeps the protocol it was given. The
  // request mode follows from the gemini protocol or the gemini-native id, even against an
  // explicit openai-json or openai protocol. An Agnes model name or host turns it to openai-json.
  // A missing enabled means true, unlike the null in the test above. Names are cut at 60
  // characters.
  const Case cases[] = {
      {{{"id", "gw"}}, "name", "gw"},
      {{{"id", "gw"}, {"name", " \t "}}, "name", "gw"},
      {{{"id", "gw"}, {"name", std::string(70, 'n')}}, "name", std::string(60, 'n')},
      {{{"id", "gw"}, {"base_url", ""}}, "base_url", ""},
      {{{"id", "gw"}, {"protocol", "Gopher"}}, "protocol", "openai"},
      {{{"id", "gw"}, {"protocol", "gemini"}, {"image_request_mode", "openai-json"}}, "image_request_mode", "gemini-native"},
      {{{"id", "gw"}, {"image_request_mode", "OPENAI-JSON"}}, "image_request_mode", "openai-json"},
      {{{"id", "gw"}, {"image_models", {"Agnes-Image-1"}}}, "image_request_mode", "openai-json"},
      {{{"id", "gw"}, {"base_url", "https://api.agnes-ai.com"}}, "image_request_mode", "openai-json"},
      {{{"id", "gw"}, {"image_edit_endpoint", "HTTPS://e.example/edit//"}}, "image_edit_endpoint", "HTTPS://e.example/edit"},
      {{{"id", "jimeng"}, {"base_url", "https://j.example"}}, "base_url", ""},
      {{{"id", "jimeng"}, {"protocol", "openai"}}, "protocol", "jimeng"},
      {{{"id", "volcengine"}}, "protocol", "volcengine"},
      {{{"id", "volcengine"}}, "base_url", Upstreams{}.volcengine_default_base_url},
      {{{"id", "volcengine"}}, "volcengine_project_name", "default"},
      {{{"id", "volcengine"}}, "volcengine_region", "cn-beijing"},
      {{{"id", "runninghub"}}, "base_url", Upstreams{}.runninghub_default_base_url},
      {{{"id", "gemini-native"}, {"protocol", "openai"}}, "image_request_mode", "gemini-native"},
      {{{"id", "gemini-native"}}, "base_url", kOptions.gemini_native_default_base_url},
      {{{"id", "modelscope"}, {"protocol", "apimart"}}, "protocol", "apimart"},
      {{{"id", "gw"}}, "enabled", true},
      {{{"id", "gw"}, {"enabled", "false"}}, "enabled", true},  // a text that reads false is a flag
      {{{"id", "gw"}, {"primary", 1}}, "primary", true},
      {{{"id", "gw"}, {"ms_defaults_version", nullptr}}, "ms_defaults_version", 0},
      {{{"id", "gw"}, {"ms_defaults_version", " 3 "}}, "ms_defaults_version", 3},
      {{{"id", "gw"}, {"model_protocols", {"m", "openai"}}}, "model_protocols", Json::object()},
      {{{"id", "gw"}, {"image_models", {std::string(240, 'x')}}}, "image_models", {std::string(240, 'x')}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(c.item)[c.member], c.value) << c.item.dump();
}

TEST(ProviderEntries, ValuesThatCannotBeWalkedAreInternalErrors) {
  // A number or true where a list belongs cannot be walked. The text "2.5" is no whole number and
  // throws, although the number 2.9 is cut to 2 and the text " 3 " is read as 3.
  for (const Json& item : {Json{{"id", "gw"}, {"image_models", 5}}, Json{{"id", "gw"}, {"rh_apps", true}},
                           Json{{"id", "gw"}, {"ms_defaults_version", "2.5"}}}) {
    EXPECT_THROW(normalize(item), std::invalid_argument) << item.dump();
  }
}

TEST(ProviderEntries, LoRAs) {
  // Items without an id, without a target model or that are not objects are dropped, and of a
  // repeated pair of id and target the first stays. The member model can stand in for
  // target_model. Eleven items go in: one repeat, two incomplete ones and one string fall out,
  // which leaves seven.
  const Json loras = normalize_ms_loras(Json::array({
      {{"id", "a/one"}, {"target_model", "T"}, {"strength", 5}},
      {{"id", "a/one"}, {"target_model", "T"}, {"strength", 0.1}},  // repeated pair: dropped
      {{"id", "a/two"}, {"model", "T"}, {"strength", -1}},
      {{"id", "a/three"}, {"target_model", "T"}, {"strength", "strong"}},
      {{"id", "a/four"}, {"target_model", "T"}, {"strength", nullptr}, {"default_strength", 1.5}},
      {{"id", "a/five"}, {"target_model", "T"}, {"default_strength", 1.2}, {"enabled", false}},
      {{"id", "a/six"}, {"target_model", "T"}, {"strength", "nan"}},
      {{"target_model", "T"}},
      {{"id", "a/seven"}},
      "not an object",
      {{"id", std::string(200, 'l')}, {"target_model", "T"}, {"name", "  "}, {"note", "  x  y  "}},
  }));
  ASSERT_EQ(loras.size(), 7u);
  // Strengths are held between 0 and 2, so 5 becomes 2.0 and -1 becomes 0.0. Text that is no
  // usable number, nan included, gives 0.8. default_strength counts when strength is missing, as
  // in the 1.2 case; a null strength hides the default of 1.5 and gives 0.8.
  const double strengths[] = {2.0, 0.0, 0.8, 0.8, 1.2, 0.8, 0.8};
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(loras[i]["strength"].get<double>(), strengths[i]) << i;
  EXPECT_EQ(loras[1]["target_model"], "T");
  EXPECT_EQ(loras[4]["enabled"], false);
  EXPECT_EQ(loras[6]["id"], std::string(180, 'l'));
  EXPECT_EQ(loras[6]["name"], std::string(200, 'l'));  // named after the whole id
  // A note is only trimmed; the two blanks inside it stay, unlike those in a provider's name.
  EXPECT_EQ(loras[6]["note"], "x  y");
  EXPECT_EQ(loras[0].dump(), R"({"id":"a/one","name":"a/one","target_model":"T","strength":2.0,"enabled":true,"note":""})");
}

TEST(RunningHubEntries, OneItem) {
  // A pasted link is cut down to its last path segment without the query, here 12_a-b. The same
  // link works for an app and for a workflow.
  const std::string pasted = "https://www.runninghub.cn/run/ai-app/12_a-b?source=x";
  // A missing title is made from a label and the last six characters of the id, so 1234567890
  // gives 567890. Workflows get a default image mode and keep their workflow JSON, while an app
  // drops both. The time is stored as a whole number, read from text or cut from 1.9 to 1, and a
  // negative one is left out. In fields, items that are not objects are dropped and the rest
  // normalised, but an empty list is kept.
  const struct {
    Json raw;
    std::string kind;
    Json expected;
  } cases[] = {
      {{{"appId", " 1234567890 "}}, "app",
       {{"id", "1234567890"}, {"title", "AI 应用 567890"}, {"note", ""}, {"thumbnail", ""}, {"enabled", true},
        {"appId", "1234567890"}}},
      {{{"workflowId", ""}, {"id", "abc"}}, "workflow",
       {{"id", "abc"}, {"title", "工作流 abc"}, {"note", ""}, {"thumbnail", ""}, {"enabled", true},
        {"optionalImageMode", "prune-workflow"}, {"workflowId", "abc"}}},
      {{{"appId", pasted}, {"title", "  a  \t b  "}}, "app",
       {{"id", "12_a-b"}, {"title", "a b"}, {"note", ""}, {"thumbnail", ""}, {"enabled", true}, {"appId", "12_a-b"}}},
      {{{"workflowId", pasted}, {"enabled", "false"}, {"hidden", true}, {"optional_image_mode", "keep"},
        {"workflow_json", {{"1", {{"class_type", "X"}}}}}, {"updated_at", "1700000000000"}},
       "workflow",
       {{"id", "12_a-b"}, {"title", "工作流 12_a-b"}, {"note", ""}, {"thumbnail", ""}, {"enabled", true},
        {"hidden", true}, {"optionalImageMode", "keep"}, {"workflowJson", {{"1", {{"class_type", "X"}}}}},
        {"updatedAt", 1700000000000}, {"workflowId", "12_a-b"}}},
      {{{"appId", 42}, {"enabled", 0}, {"hidden", 1}, {"workflowJson", {{"a", 1}}}, {"optionalImageMode", "x"},
        {"raw", {{"k", "v"}}}, {"updatedAt", 1.9}, {"fields", {5, {{"nodeId", "3"}}, "t"}}},
       "app",
       {{"id", "42"}, {"title", "AI 应用 42"}, {"note", ""}, {"thumbnail", ""}, {"enabled", false},
        {"fields", {runninghub_normalize_field(Json{{"nodeId", "3"}})}}, {"raw", {{"k", "v"}}}, {"updatedAt", 1},
        {"appId", "42"}}},
      {{{"appId", "x1"}, {"updatedAt", -5}, {"fields", Json::array()}}, "app",
       {{"id", "x1"}, {"title", "AI 应用 x1"}, {"note", ""}, {"thumbnail", ""}, {"enabled", true},
        {"fields", Json::array()}, {"appId", "x1"}}},
  };
  for (const auto& c : cases) {
    const Json record = normalize_runninghub_entry(c.raw, c.kind);
    EXPECT_EQ(record.dump(), c.expected.dump()) << c.raw.dump();
  }

  const std::string ninety(90, '7');
  // The id is cut to 80 characters, but the title takes its six characters from the end of the
  // uncut id, so the two no longer share an ending.
  const Json long_id = normalize_runninghub_entry({{"appId", ninety + "abcdef"}}, "app");
  EXPECT_EQ(long_id["id"], std::string(80, '7'));
  EXPECT_EQ(long_id["title"], "AI 应用 abcdef");
  EXPECT_EQ(normalize_runninghub_entry({{"title", "no id"}}, "app"), nullptr);
  EXPECT_EQ(normalize_runninghub_entry("12", "app"), nullptr);

  const std::string big(1'500'000, 'p');
  // A thumbnail of exactly 1,500,000 characters is kept. One character more empties it instead of
  // cutting it, since a cut picture would be of no use.
  EXPECT_EQ(normalize_runninghub_entry({{"appId", "a1"}, {"thumbnail", big}}, "app")["thumbnail"], big);
  EXPECT_EQ(normalize_runninghub_entry({{"appId", "a1"}, {"thumbnail", big + "p"}}, "app")["thumbnail"], "");
}

TEST(RunningHubEntries, Lists) {
  // Both entries resolve to the id one, the second through the plain id member, so the first wins
  // and title B is lost. The number and the entry without an id are skipped.
  const Json list = normalize_runninghub_entries(
      Json::array({{{"appId", "one"}, {"title", "A"}}, {{"id", "one"}, {"title", "B"}}, 7, {{"title", "no id"}}}),
      "app");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["title"], "A");
  // Zero counts as empty and text holds no entries, so both give an empty list, while the number 5
  // below throws.
  for (const Json& empty : {Json(nullptr), Json::array(), Json("text"), Json::object(), Json(0)}) {
    EXPECT_EQ(normalize_runninghub_entries(empty, "app"), Json::array()) << empty.dump();
  }
  EXPECT_THROW(normalize_runninghub_entries(5, "app"), std::invalid_argument);
  EXPECT_EQ(runninghub_entry_id(list[0], "app"), "one");
  // The plain id stands in when the member for the kind is missing, and the result is trimmed. A
  // value that is not an object gives an empty id.
  EXPECT_EQ(runninghub_entry_id({{"id", "  w1 "}}, "workflow"), "w1");
  EXPECT_EQ(runninghub_entry_id("w1", "workflow"), "");
}

TEST(RunningHubFields, Normalisation) {
  // A numeric node id becomes text, and the label falls back to the field name.
  const Json plain = runninghub_normalize_field({{"nodeId", 12}, {"fieldName", "text"}});
  EXPECT_EQ(plain.dump(),
            R"({"id":"12","nodeId":"12","fieldName":"text","fieldValue":"","fieldType":"TEXT","label":"text",)"
            R"("enabled":true,"sourceFromUpstream":true,"group":"","note":"","options":[],"random_enabled":false,)"
            R"("min":"","max":"","step":"","imageOrder":0,"required":false})");
  EXPECT_EQ(runninghub_normalize_field(plain), plain);  // already normalised: unchanged
  // With the node_id spelling the id joins node and name by two colons, while the nodeId above
  // serves as the id by itself. Without either, just the colons remain.
  EXPECT_EQ(runninghub_normalize_field({{"node_id", 5}, {"name", "seed"}})["id"], "5::seed");
  EXPECT_EQ(runninghub_normalize_field(Json::object())["id"], "::");

  // An empty fieldValue is a value and hides the default, but null moves on through defaultValue
  // to value. Values that are not text are written as Python would: True, 1.0, [1, 2], and None
  // for a null option. Options split at ASCII commas and newlines, not at the full-width comma,
  // and lose their empty parts. An imageOrder of 0 gives way to image_order, so 0 and 4 yield 4.
  // The limits keep their JSON type, null included.
  const struct {
    Json raw;
    std::string key;
    Json value;
  } cases[] = {
      {{{"fieldValue", ""}, {"defaultValue", "d"}}, "fieldValue", ""},
      {{{"fieldValue", nullptr}, {"defaultValue", nullptr}, {"value", 3}}, "fieldValue", "3"},
      {{{"fieldValue", true}}, "fieldValue", "True"},
      {{{"fieldValue", 1.0}}, "fieldValue", "1.0"},
      {{{"fieldValue", {1, 2}}}, "fieldValue", "[1, 2]"},
      {{{"fieldValue", {{"名", "值"}}}}, "fieldValue", R"({"名": "值"})"},
      {{{"options", "a, b\n\nc,"}}, "options", {"a", "b", "c"}},
      {{{"options", "a，b"}}, "options", {"a，b"}},
      {{{"options", 5}}, "options", Json::array()},
      {{{"options", {nullptr, " x ", ""}}}, "options", {"None", "x"}},
      {{{"enabled", "false"}}, "enabled", true},
      {{{"enabled", nullptr}}, "enabled", false},
      {{{"fieldType", "image"}}, "fieldType", "image"},
      {{{"imageOrder", "2"}}, "imageOrder", 2},
      {{{"imageOrder", 2.9}}, "imageOrder", 2},
      {{{"imageOrder", 0}, {"image_order", 4}}, "imageOrder", 4},
      {{{"min", 0}}, "min", 0},
      {{{"min", nullptr}}, "min", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(runninghub_normalize_field(c.raw)[c.key], c.value) << c.raw.dump();
  // A fraction is cut when it arrives as a number, as with 2.9 above, but the text "2.5" and a
  // list are errors with a type of their own.
  EXPECT_THROW(runninghub_normalize_field({{"imageOrder", "2.5"}}), InvalidFieldValue);
  EXPECT_THROW(runninghub_normalize_field({{"imageOrder", {1}}}), InvalidFieldValue);
}

}  // namespace
}  // namespace morvat::providers
