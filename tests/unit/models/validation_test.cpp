// How bodies are taken into records: the coercion policy, length limits, failure reports.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/json.hpp"
#include "models/requests.hpp"
#include "models/schema_impl.hpp"
#include "support/temp_dir.hpp"

namespace morvat::models {

// One field of every kind, to state the coercion policy in one place.
#define MORVAT_FIELDS_CoercionProbe(X) \
  X(text, Text, "")                    \
  X(integer, Int, 0)                   \
  X(number, Number, 0.0)               \
  X(flag, Bool, false)                 \
  X(maybe_text, Nullable<Text>, nullptr) \
  X(texts, TextList, Empty{})          \
  X(objects, ObjectList, Empty{})      \
  X(object, Object, Empty{})           \
  X(text_map, TextMap, Empty{})        \
  X(any, Any, nullptr)
// Each row of the list above gives a field's name, kind and default. As no field is required, a
// body that sends a single field can fail only on that field, which is what lets the policy table
// expect exactly one failure.
MORVAT_RECORD(CoercionProbe)
MORVAT_RECORD_DEFINE(CoercionProbe)

namespace {

// One value sent to one field of CoercionProbe. A row states either the value held or the failure
// type: expected decides which, and error is left "" where a value is held.
struct Coercion {
  // Serves as the key in the body, the key looked up in the output and the last part of the
  // expected loc.
  const char* field;
  const char* input;     // JSON text of the value sent
  const char* expected;  // JSON text of the value held (compared as text), or nullptr
  const char* error;     // failure type when expected is nullptr
};

// Sends one value at a time and checks either the value held or the whole of the single failure:
// its type, its location and the input it echoes.
TEST(Coercion, PolicyTable) {
  // The rows sit at the edges of the rules. 9223372036854775807 is the largest 64-bit signed
  // integer, and one more is int_out_of_range. "12.0" counts as the integer 12, but "1e3" does not
  // parse as one, though the number field takes it as 1000.0. true is no integer, while 1 is a
  // flag. Spaces around a numeric string are ignored, yet " true" is refused.
  const Coercion table[] = {
      // Text: strings only; nothing is turned into text.
      {"text", R"("a")", R"("a")", ""},
      {"text", R"("")", R"("")", ""},
      {"text", "5", nullptr, "string_type"},
      {"text", "1.5", nullptr, "string_type"},
      {"text", "true", nullptr, "string_type"},
      {"text", "null", nullptr, "string_type"},
      {"text", "[]", nullptr, "string_type"},
      {"text", "{}", nullptr, "string_type"},
      // Int: 64-bit; integral floats and numeric strings count.
      {"integer", "5", "5", ""},
      {"integer", "-5", "-5", ""},
      {"integer", "5.0", "5", ""},
      {"integer", "-0.0", "0", ""},
      {"integer", "5.5", nullptr, "int_from_float"},
      {"integer", R"("42")", "42", ""},
      {"integer", R"(" 42 ")", "42", ""},
      {"integer", R"("+7")", "7", ""},
      {"integer", R"("12.0")", "12", ""},
      {"integer", R"("12.5")", nullptr, "int_parsing"},
      {"integer", R"("1e3")", nullptr, "int_parsing"},
      {"integer", R"("abc")", nullptr, "int_parsing"},
      {"integer", R"("")", nullptr, "int_parsing"},
      {"integer", "9223372036854775807", "9223372036854775807", ""},
      {"integer", "-9223372036854775808", "-9223372036854775808", ""},
      {"integer", "9223372036854775808", nullptr, "int_out_of_range"},
      {"integer", "1e19", nullptr, "int_out_of_range"},
      {"integer", R"("99999999999999999999")", nullptr, "int_out_of_range"},
      {"integer", "123456789012345678901234", nullptr, "int_out_of_range"},
      {"integer", "-123456789012345678901234", nullptr, "int_out_of_range"},
      {"integer", "true", nullptr, "int_type"},
      {"integer", "null", nullptr, "int_type"},
      {"integer", "[1]", nullptr, "int_type"},
      // Number: kept as a float; numeric strings count, but not "nan" or "inf".
      {"number", "1", "1.0", ""},
      {"number", "1.5", "1.5", ""},
      {"number", "18446744073709551615", "1.8446744073709552e+19", ""},
      {"number", "123456789012345678901234", "1.2345678901234568e+23", ""},
      {"number", R"("2.5")", "2.5", ""},
      {"number", R"(" 3 ")", "3.0", ""},
      {"number", R"("1e3")", "1000.0", ""},
      {"number", R"("nan")", nullptr, "finite_number"},
      {"number", R"("-Infinity")", nullptr, "finite_number"},
      {"number", R"("x")", nullptr, "float_parsing"},
      {"number", "true", nullptr, "float_type"},
      {"number", "null", nullptr, "float_type"},
      // Bool: true/false, 0/1, and the words in any letter case.
      {"flag", "true", "true", ""},
      {"flag", "1", "true", ""},
      {"flag", "0", "false", ""},
      {"flag", "1.0", "true", ""},
      {"flag", "2", nullptr, "bool_parsing"},
      {"flag", "0.5", nullptr, "bool_parsing"},
      {"flag", "100000000000000000000", nullptr, "bool_parsing"},
      {"flag", R"("TRUE")", "true", ""},
      {"flag", R"("Yes")", "true", ""},
      {"flag", R"("on")", "true", ""},
      {"flag", R"("1")", "true", ""},
      {"flag", R"("False")", "false", ""},
      {"flag", R"("NO")", "false", ""},
      {"flag", R"("off")", "false", ""},
      {"flag", R"("0")", "false", ""},
      {"flag", R"(" true")", nullptr, "bool_parsing"},
      {"flag", R"("maybe")", nullptr, "bool_parsing"},
      {"flag", "null", nullptr, "bool_type"},
      {"flag", "{}", nullptr, "bool_type"},
      // Or null: null is none; anything else follows the inner kind.
      {"maybe_text", "null", "null", ""},
      {"maybe_text", R"("")", R"("")", ""},
      {"maybe_text", "1", nullptr, "string_type"},
      // Containers.
      {"texts", R"(["a","b"])", R"(["a","b"])", ""},
      {"texts", R"("a")", nullptr, "list_type"},
      {"texts", R"({"a":1})", nullptr, "list_type"},
      {"texts", "null", nullptr, "list_type"},
      {"objects", R"([{},{"k":[1]}])", R"([{},{"k":[1]}])", ""},
      {"objects", "{}", nullptr, "list_type"},
      {"object", R"({"a":{"b":null}})", R"({"a":{"b":null}})", ""},
      {"object", "[]", nullptr, "dict_type"},
      {"object", "null", nullptr, "dict_type"},
      {"text_map", R"({"m":"openai"})", R"({"m":"openai"})", ""},
      {"text_map", "[]", nullptr, "dict_type"},
      {"any", "null", "null", ""},
      {"any", R"([1,"x",{"y":false}])", R"([1,"x",{"y":false}])", ""},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(std::string(c.field) + " <- " + c.input);
    // Only the field under test is sent, so the others fall back to their defaults and add nothing
    // to errors.
    Json body = Json::object();
    body[c.field] = json::parse(c.input);
    Json errors = Json::array();
    auto out = validate<CoercionProbe>(body, errors, Limits{});
    if (c.expected) {
      ASSERT_TRUE(out) << errors.dump();
      // Text is needed because Json compares numbers by value, where 1 equals 1.0. For the number
      // field, sending 1 must yield 1.0, and == would also let an integer 1 pass.
      EXPECT_EQ(json::dump_compact(to_json(*out)[c.field]),
                json::dump_compact(json::parse(c.expected)));
    } else {
      ASSERT_FALSE(out);
      // Exactly one failure: a refused value must not be reported a second time under another
      // type. It also has to hold before errors[0] is read.
      ASSERT_EQ(errors.size(), 1u) << errors.dump();
      EXPECT_EQ(errors[0]["type"], c.error);
      EXPECT_EQ(errors[0]["loc"], Json::array({"body", c.field}));
      // The failure echoes the value as it was sent, not a trimmed or converted form: for "12.5"
      // sent to integer, input is still that text and not a number.
      EXPECT_EQ(errors[0]["input"], json::parse(c.input));
    }
  }
}

// A bad item doesn't end the reading of its container. In ["a",1,"b",null] both position 1 and
// position 3 are reported, counted from 0, and a map names the bad entry by its key.
TEST(Coercion, ItemsOfListsAndMapsFailAtTheirOwnPosition) {
  Json body = json::parse(
      R"({"texts":["a",1,"b",null],"objects":[{},"x"],"text_map":{"a":"x","b":2}})");
  Json errors = Json::array();
  EXPECT_FALSE(validate<CoercionProbe>(body, errors, Limits{}));
  Json locs = Json::array();
  // Keeps only type and loc, so the expected list stays readable and doesn't depend on messages or
  // echoed input.
  for (const auto& e : errors) locs.push_back({e["type"], e["loc"]});
  EXPECT_EQ(locs, json::parse(R"([
      ["string_type", ["body","texts",1]],
      ["string_type", ["body","texts",3]],
      ["dict_type", ["body","objects",1]],
      ["string_type", ["body","text_map","b"]]])"));
}

// A string of n copies of one character (UTF-8).
std::string repeat(std::string_view ch, std::size_t n) {
  std::string s;
  // size() of the character is its length in bytes, so 20000 copies of a four-byte emoji reserve
  // 80000 bytes at once. With n at 0 the result is the empty string.
  s.reserve(ch.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += ch;
  return s;
}

// Gives one answer for both outcomes: the accepted record as a JSON object, or the failures as a
// JSON array. Callers tell them apart with is_object and is_array. The tables store it as a
// function pointer, which carries no default argument, so calls through a table pass the limits
// explicitly.
template <class R>
Json run(const Json& body, const Limits& limits = {}) {
  Json errors = Json::array();
  auto out = validate<R>(body, errors, limits);
  return out ? to_json(*out) : errors;
}

// Pairs a text exactly at a bound with one a single character past it. The emoji rows settle the
// unit: 20000 of them take 80000 bytes in UTF-8 and 40000 units in UTF-16, and are still accepted.
// Blanks count like other characters, so a prompt of three spaces passes although an empty one is
// refused.
TEST(Lengths, BoundsCountCodePointsBothEndsInclusive) {
  struct Case {
    const char* what;
    // Points to run<R>, so rows about different records share one type and one loop.
    Json (*run)(const Json&, const Limits&);
    const char* field;
    // Counted in copies of ch, which is a single code point in these rows, so it's also the length
    // the validator should see.
    std::size_t length;
    const char* ch;
    const char* error;  // "" when accepted
    // The figure expected in ctx. Accepted rows put 0 here, and it is not read for them.
    std::size_t bound;
  };
  const Limits limits{};
  const Case table[] = {
      {"image prompt at the limit", run<OnlineImageRequest>, "prompt", 20000, "a", "", 0},
      {"image prompt one over", run<OnlineImageRequest>, "prompt", 20001, "a", "string_too_long",
       20000},
      {"astral characters count once", run<OnlineImageRequest>, "prompt", 20000, "😀", "", 0},
      {"astral one over", run<OnlineImageRequest>, "prompt", 20001, "😀", "string_too_long",
       20000},
      {"empty image prompt", run<OnlineImageRequest>, "prompt", 0, "a", "string_too_short", 1},
      {"blank image prompt passes", run<OnlineImageRequest>, "prompt", 3, " ", "", 0},
      {"video prompt at the limit", run<CanvasVideoRequest>, "prompt", 4000, "视", "", 0},
      {"video prompt one over", run<CanvasVideoRequest>, "prompt", 4001, "a", "string_too_long",
       4000},
      {"task id at 240", run<ImageTaskQueryRequest>, "task_id", 240, "t", "", 0},
      {"task id at 241", run<ImageTaskQueryRequest>, "task_id", 241, "t", "string_too_long", 240},
      {"empty task id", run<ImageTaskQueryRequest>, "task_id", 0, "t", "string_too_short", 1},
      {"chat message may be empty", run<ChatRequest>, "message", 0, "m", "", 0},
      {"chat message of Chinese at the limit", run<ChatRequest>, "message", 20000, "文", "", 0},
      {"chat message one over", run<ChatRequest>, "message", 20001, "m", "string_too_long",
       20000},
      {"canvas LLM message may not be empty", run<CanvasLLMRequest>, "message", 0, "m",
       "string_too_short", 1},
      {"canvas LLM message of one", run<CanvasLLMRequest>, "message", 1, "m", "", 0},
      {"canvas LLM message one over", run<CanvasLLMRequest>, "message", 20001, "m",
       "string_too_long", 20000},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.what);
    const std::string text = repeat(c.ch, c.length);
    // The double braces make an object with one key, {field: text}, so the text is the only thing
    // that can be refused.
    Json out = c.run(Json{{c.field, text}}, limits);
    // An empty error marks an accepted row, which has to return the text unchanged; the checks
    // below are for refused rows only.
    if (*c.error == '\0') {
      ASSERT_TRUE(out.is_object()) << out.dump();
      EXPECT_EQ(out[c.field], text);
      continue;
    }
    ASSERT_TRUE(out.is_array());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["type"], c.error);
    EXPECT_EQ(out[0]["loc"], Json::array({"body", c.field}));
    // Picks the name of the bound in ctx: max_length when the text is too long, min_length when it
    // is too short.
    const bool too_long = std::string(c.error) == "string_too_long";
    // The whole ctx is compared, so it may hold the bound and nothing else. The extra parentheses
    // keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(out[0]["ctx"], (Json{{too_long ? "max_length" : "min_length", c.bound}}));
    if (too_long) {
      EXPECT_EQ(out[0]["msg"],
                "String should have at most " + std::to_string(c.bound) + " characters");
    }
  }
}

// Follows the limits from a settings file to a refused body. It covers a value with spaces around
// it, a negative one and a plain one, then checks that validation obeys the resulting numbers and
// not the defaults.
TEST(Lengths, LimitsComeFromTheSettingsFileAtStart) {
  test::TempDir dir;
  // Written before the Config is built, so that the file is there when the settings are read.
  dir.write("API/.env",
            "LLM_MESSAGE_MAX_LENGTH= 100 \nVIDEO_PROMPT_MAX_LENGTH=-3\n"
            "ONLINE_IMAGE_PROMPT_MAX_LENGTH=50\n");
  Config config(Locations::under(dir.path(), dir.path()), Environment());
  // A separate Limits value, which the validations below receive as an argument; validate is told
  // its bounds on each call.
  const Limits limits = limits_from(*config.settings());
  // " 100 " is read as 100, so spaces around the number do no harm.
  EXPECT_EQ(limits.llm_message_max_length, 100u);
  EXPECT_EQ(limits.online_image_prompt_max_length, 50u);
  EXPECT_EQ(limits.video_prompt_max_length, 4000u);  // a negative limit keeps the default

  // The configured bound is inclusive like the default one: 100 characters pass and 101 are
  // refused. With the default of 20000 the second would have passed.
  EXPECT_TRUE(run<ChatRequest>(Json{{"message", repeat("m", 100)}}, limits).is_object());
  Json refused = run<ChatRequest>(Json{{"message", repeat("m", 101)}}, limits);
  ASSERT_TRUE(refused.is_array());
  EXPECT_EQ(refused[0]["ctx"], (Json{{"max_length", 100}}));
  // The LLM message limit governs two records: the same 101 characters are refused by
  // CanvasLLMRequest as well as by ChatRequest.
  EXPECT_TRUE(run<CanvasLLMRequest>(Json{{"message", repeat("m", 101)}}, limits).is_array());
}

// One body with faults at several depths must yield them all in one reply. They come in the order
// the record declares its fields and not in the order sent: the absent prompt is listed first,
// although n is the first key of the body.
TEST(Failures, EveryFailureOfABodyIsReportedWithItsFullLocation) {
  // The last two items of reference_images differ: a null role is refused, while {} is a complete
  // reference, since none of its fields is required. That is why index 3 is absent from the
  // expected list.
  Json body = json::parse(R"({
      "n": "many",
      "reference_images": [{"url": 5}, "x", {"role": null, "name": "ok"}, {}],
      "workflow_params": []})");
  Json errors = Json::array();
  EXPECT_FALSE(validate<OnlineImageRequest>(body, errors, Limits{}));
  Json seen = Json::array();
  for (const auto& e : errors) seen.push_back({e["type"], e["loc"]});
  EXPECT_EQ(seen, json::parse(R"([
      ["missing", ["body","prompt"]],
      ["int_parsing", ["body","n"]],
      ["string_type", ["body","reference_images",0,"url"]],
      ["model_type", ["body","reference_images",1]],
      ["string_type", ["body","reference_images",2,"role"]],
      ["dict_type", ["body","workflow_params"]]])"));
  // Entry 3 is the text "x" standing where a reference belongs. A value that is no object is
  // refused as a whole, and ctx names the record that was expected there.
  EXPECT_EQ(errors[3]["ctx"], (Json{{"class_name", "AIReference"}}));
}

// Checks that a failure deep in a body keeps its full path: a workflow field without id is found
// at config, fields, 1, id. It also marks how far checking goes: nodeInfoList items need only be
// objects, so a fieldValue of [1,{}] passes, while "x" and 3 beside it are refused.
TEST(Failures, NestedRecordsCarryTheLongerLocation) {
  struct Case {
    const char* what;
    Json (*run)(const Json&, const Limits&);
    const char* body;
    // One pair for each failure, in the order reported. Valid neighbours, such as the {} before
    // the bad switch, must not appear.
    const char* locs;  // expected [type, loc] pairs
  };
  const Case table[] = {
      {"a workflow field without id fails its config and run", run<WorkflowRunRequest>,
       R"({"config":{"fields":[{"id":"a"},{"node":"3"}]}})",
       R"([["missing",["body","config","fields",1,"id"]]])"},
      {"a RunningHub field with a bad switch", run<RunningHubWorkflowConfig>,
       R"({"fields":[{},{"enabled":"maybe","imageOrder":1.5}]})",
       R"([["bool_parsing",["body","fields",1,"enabled"]],
           ["int_from_float",["body","fields",1,"imageOrder"]]])"},
      {"a smart-group item that is no object fails the whole body",
       run<SmartCanvasGroupExportRequest>, R"({"items":[{"kind":"text"},[]]})",
       R"([["model_type",["body","items",1]]])"},
      {"nodeInfoList items must be objects", run<RunningHubSubmitRequest>,
       R"({"nodeInfoList":[{"nodeId":"1","fieldValue":[1,{}]},"x",3]})",
       R"([["dict_type",["body","nodeInfoList",1]],["dict_type",["body","nodeInfoList",2]]])"},
      {"download items must be objects", run<CanvasAssetDownloadRequest>,
       R"({"items":["/output/a.png"]})", R"([["dict_type",["body","items",0]]])"},
      {"video references are texts, images are records", run<CanvasVideoRequest>,
       R"({"prompt":"p","videos":[{"url":"a"}],"images":[{"url":"b"}]})",
       R"([["string_type",["body","videos",0]]])"},
      {"a workflow given as a list", run<WorkflowUploadRequest>,
       R"({"name":"a","workflow":[]})", R"([["dict_type",["body","workflow"]]])"},
      {"per-model protocols must be texts", run<ApiProviderPayload>,
       R"({"model_protocols":{"m":"openai","n":1}})",
       R"([["string_type",["body","model_protocols","n"]]])"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.what);
    Json out = c.run(json::parse(c.body), Limits{});
    // An accepted body comes back as an object and would stop the test here, with the record shown
    // in the message.
    ASSERT_TRUE(out.is_array()) << out.dump();
    Json seen = Json::array();
    for (const auto& e : out) seen.push_back({e["type"], e["loc"]});
    EXPECT_EQ(seen, json::parse(c.locs));
  }
}

// UpdateRequest has no required fields, so {} would be accepted and the refusal can only come from
// the type of the body. A list around a valid object is refused as well: [{}] is not unwrapped.
TEST(Failures, ABodyThatIsNoObjectFailsAsAWhole) {
  for (const char* body : {"[]", "null", R"("text")", "3", "[{}]"}) {
    SCOPED_TRACE(body);
    Json errors = Json::array();
    EXPECT_FALSE(validate<UpdateRequest>(json::parse(body), errors, Limits{}));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["type"], "model_type");
    // loc ends at "body", since no field was reached.
    EXPECT_EQ(errors[0]["loc"], Json::array({"body"}));
  }
}

// Covers a body that is itself a list of records. A single bad item refuses the list, and its
// position comes right after "body" in the location.
TEST(Failures, ListBodiesValidateEachItem) {
  Json errors = Json::array();
  auto list = validate_list<ApiProviderPayload>(
      json::parse(R"([{"id":"a"},{"id":"b","api_key":null,"enabled":"no"}])"), errors, Limits{});
  ASSERT_TRUE(list) << errors.dump();
  ASSERT_EQ(list->size(), 2u);
  // A null api_key is held as no value, the same state as the field's default. The text "no" in
  // the same item has become false.
  EXPECT_FALSE((*list)[1].api_key.has_value());
  EXPECT_FALSE((*list)[1].enabled);

  auto refused = validate_list<ApiProviderPayload>(
      json::parse(R"([{"id":"a"},{"api_key":3}])"), errors, Limits{});
  EXPECT_FALSE(refused);
  // errors was still empty after the successful call above, so the one entry belongs to this list
  // alone.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["loc"], json::parse(R"(["body",1,"api_key"])"));

  // Cleared because the refusal above left an entry in it, and the check below reads the first
  // one.
  errors = Json::array();
  EXPECT_FALSE(validate_list<ApiProviderPayload>(json::parse(R"({"id":"a"})"), errors, Limits{}));
  // One record sent without its list is not taken as a list of one.
  EXPECT_EQ(errors[0]["type"], "list_type");
}

// Sends null to one field at a time, with rows for both outcomes in several records:
// CloudGenRequest takes null for client_id and loras but not for api_key or model. Having a
// default makes no difference, since null is a value that was sent and doesn't count as an absent
// key.
TEST(NullAcceptance, OnlyFieldsMarkedOrNullAndAnyValueTakeNull) {
  struct Case {
    const char* record;
    Json (*run)(const Json&, const Limits&);
    const char* field;
    bool accepts;
    // Lets the rest of the body pass, so a refusal can be put down to the null alone.
    const char* base;  // required keys
  };
  const Case table[] = {
      {"CloudGenRequest", run<CloudGenRequest>, "client_id", true, R"({"prompt":"p"})"},
      {"CloudGenRequest", run<CloudGenRequest>, "loras", true, R"({"prompt":"p"})"},
      {"CloudGenRequest", run<CloudGenRequest>, "api_key", false, R"({"prompt":"p"})"},
      {"CloudGenRequest", run<CloudGenRequest>, "model", false, R"({"prompt":"p"})"},
      {"MsGenerateRequest", run<MsGenerateRequest>, "client_id", true, R"({"prompt":"p"})"},
      {"CloudVideoUploadRequest", run<CloudVideoUploadRequest>, "service", false, "{}"},
      {"TempShUploadRequest", run<TempShUploadRequest>, "url", false, "{}"},
      {"RunningHubWorkflowSubmitRequest", run<RunningHubWorkflowSubmitRequest>, "workflow", true,
       "{}"},
      {"RunningHubWorkflowConfigField", run<RunningHubWorkflowConfigField>, "min", true, "{}"},
      {"RunningHubWorkflowConfigField", run<RunningHubWorkflowConfigField>, "step", true, "{}"},
      {"RunningHubWorkflowConfigField", run<RunningHubWorkflowConfigField>, "options", false,
       "{}"},
      {"CanvasVideoRequest", run<CanvasVideoRequest>, "seed", true, R"({"prompt":"p"})"},
      {"CanvasVideoRequest", run<CanvasVideoRequest>, "duration", false, R"({"prompt":"p"})"},
      {"WorkflowField", run<WorkflowField>, "default", true, R"({"id":"f"})"},
      {"WorkflowField", run<WorkflowField>, "step", true, R"({"id":"f"})"},
      {"WorkflowField", run<WorkflowField>, "type", false, R"({"id":"f"})"},
      {"ComfyInstancesPayload", run<ComfyInstancesPayload>, "api_key", true, "{}"},
      {"ComfyInstancesPayload", run<ComfyInstancesPayload>, "instances", false, "{}"},
      {"ApiProviderPayload", run<ApiProviderPayload>, "api_key", true, "{}"},
      {"ApiProviderPayload", run<ApiProviderPayload>, "wallet_api_key", true, "{}"},
      {"ApiProviderPayload", run<ApiProviderPayload>, "volcengine_access_key_id", true, "{}"},
      {"ApiProviderPayload", run<ApiProviderPayload>, "name", false, "{}"},
      {"TestConnectionPayload", run<TestConnectionPayload>, "api_key", false, "{}"},
      {"ChatRequest", run<ChatRequest>, "upscale_denoise", true, R"({"message":""})"},
      {"ChatRequest", run<ChatRequest>, "expert_mode", false, R"({"message":""})"},
      {"CanvasMetaUpdate", run<CanvasMetaUpdate>, "pinned", true, "{}"},
      {"CanvasMetaUpdate", run<CanvasMetaUpdate>, "color", true, "{}"},
      {"CanvasSaveRequest", run<CanvasSaveRequest>, "title", false, "{}"},
      {"CanvasSaveRequest", run<CanvasSaveRequest>, "nodes", false, "{}"},
      {"GenerateRequest", run<GenerateRequest>, "params", false, "{}"},
      {"WorkflowRunRequest", run<WorkflowRunRequest>, "config", false, "{}"},
      {"AssetLibraryBatchAddRequest", run<AssetLibraryBatchAddRequest>, "items", false, "{}"},
      {"LocalAssetCaptionRequest", run<LocalAssetCaptionRequest>, "names", false, "{}"},
      {"PromptLibraryItemRequest", run<PromptLibraryItemRequest>, "scene", false, "{}"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(std::string(c.record) + "." + c.field);
    Json body = json::parse(c.base);
    body[c.field] = nullptr;
    Json out = c.run(body, Limits{});
    if (c.accepts) {
      ASSERT_TRUE(out.is_object()) << out.dump();
      // The null has to survive as null. In RunningHubWorkflowConfigField min defaults to empty
      // text, so falling back to the default would show here.
      EXPECT_TRUE(out[c.field].is_null());
    } else {
      ASSERT_TRUE(out.is_array());
      ASSERT_EQ(out.size(), 1u);
      // Only the location is compared, because the failure type depends on the kind of field: null
      // gives string_type for a text but list_type for a list.
      EXPECT_EQ(out[0]["loc"], Json::array({"body", c.field}));
    }
  }
  // 0 is a seed like any other.
  EXPECT_EQ(run<CanvasVideoRequest>(Json{{"prompt", "p"}, {"seed", 0}})["seed"], 0);
}

// Shows the move by address: if the record's text uses the very buffer that the body held, no copy
// of the characters was made on the way.
TEST(Transfer, LargeTextsAreMovedOutOfTheBodyNotCopied) {
  Json body = Json::object();
  // 4 << 20 is 4194304 characters, far too long for the small buffer inside a std::string object.
  // The text therefore lives on the heap, where a move can hand the buffer over; a short text
  // would change its address even when moved.
  body["data"] = "data:image/png;base64," + std::string(4 << 20, 'A');
  // get_ref reaches the string stored in the body itself. A plain get would return a copy, and its
  // address would prove nothing.
  const char* payload = body["data"].get_ref<const std::string&>().data();
  Json errors = Json::array();
  // std::move is what permits taking the text out. The body must not be read for its contents
  // afterwards.
  auto upload = validate<Base64UploadRequest>(std::move(body), errors, Limits{});
  ASSERT_TRUE(upload);
  // Both sides are character pointers, so EXPECT_EQ compares addresses and not the text.
  EXPECT_EQ(upload->data.data(), payload);
}

}  // namespace
}  // namespace morvat::models
