// The classifiers of workflow fields and the lists read from a workflow in API form.
#include <gtest/gtest.h>

#include "runninghub/fields.hpp"

namespace morvat::runninghub {
namespace {

// Words count only when they stand alone, and an underscore joins: "image" and "画面 image" match,
// "load_image" and "video_clip" do not. A media extension must end the value, in either case, with
// a query string or one final newline allowed. Number texts are accepted as Python's float()
// would: "nan" and "1_000.5e3" pass, "0x10" does not.
TEST(RunningHubFields, TypeGuess) {
  const struct {
    Json name, value;
    std::string type;
  } cases[] = {
      {"image", Json(), "IMAGE"},      {"load_image", Json(), "TEXT"},        {"image_1", "", "TEXT"},
      {"text", "a photo of a sofa", "IMAGE"},                                {"filename", "clip.MP4?x=1", "VIDEO"},
      {"ckpt_name", "model.safetensors", "TEXT"},                            {"add_noise", "False", "BOOLEAN"},
      {"seed", "42", "NUMBER"},        {"x", "nan", "NUMBER"},                {"x", "0x10", "TEXT"},
      {"x", Json(), "TEXT"},           {"x", "1_000.5e3", "NUMBER"},          {"x", "a.png\n", "IMAGE"},
      {"x", "a.png\nmore", "TEXT"},    {"voice", "hello", "AUDIO"},           {"画面 image", "", "IMAGE"},
      {"x", "mask.webp?v=2", "IMAGE"}, {"x", "video_clip", "TEXT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runninghub_infer_workflow_field_type(c.name, c.value), c.type) << c.name << " / " << c.value;
  }
}

TEST(RunningHubFields, KindDefaultSeedAndOrder) {
  EXPECT_EQ(rh_field_kind(Json{{"fieldType", "image"}}), "image");
  // The type is trimmed and compared without regard to case before it is mapped to a kind.
  EXPECT_EQ(rh_field_kind(Json{{"fieldType", " int "}}), "number");
  EXPECT_EQ(rh_field_kind(Json{{"fieldType", "bool"}}), "boolean");
  // STRING does not settle the kind: name and value are still looked at, so "voice" gives audio.
  // In "voice_text" the underscore joins the words and the field stays text.
  EXPECT_EQ(rh_field_kind(Json{{"fieldType", "STRING"}, {"fieldName", "voice"}, {"fieldValue", "hello"}}), "audio");
  EXPECT_EQ(rh_field_kind(Json{{"fieldType", "STRING"}, {"fieldName", "voice_text"}, {"fieldValue", "hello"}}), "text");
  EXPECT_EQ(rh_field_kind(Json()), "text");

  // A list yields its first item; an empty list or an object has no usable default and yields an
  // empty string.
  EXPECT_EQ(rh_default_value(Json{{"fieldValue", {"a.png", "b.png"}}}), "a.png");
  EXPECT_EQ(rh_default_value(Json{{"fieldValue", Json::array()}}), "");
  EXPECT_EQ(rh_default_value(Json{{"fieldValue", Json::object({{"a", 1}})}}), "");
  // Booleans are spelled in Python's way, the spelling that the type guess above reads as BOOLEAN.
  EXPECT_EQ(rh_default_value(Json{{"fieldValue", false}}), "False");
  EXPECT_EQ(rh_default_value(Json()), "");

  EXPECT_FALSE(rh_is_seed_like_name({Json("steps"), Json(""), Json()}));
  // Part of a name is enough, in upper or lower case, so "seedream" counts as well.
  for (const char* seed : {"Denoise", "noise_seed", "Seed", "随机种子", "seedream"}) {
    EXPECT_TRUE(rh_is_seed_like_name({Json(seed)})) << seed;
  }
  // One matching name in the list suffices: "value" says nothing, "KSampler noise" decides.
  EXPECT_TRUE(rh_is_seed_like_name({Json("value"), Json("KSampler noise")}));

  // Two all-digit texts compare as numbers, so "007" equals "7"; anything else compares by bytes,
  // so "a9" comes after "a10" and "B" before "a". The long rows exceed 64-bit integers, and a
  // double would make the first pair equal, so the digits themselves must be compared. "٣" is not
  // taken as a digit.
  const struct {
    std::string x, y;
    int cmp;
  } orders[] = {
      {"9", "10", -1},  {"a9", "a10", 1}, {"007", "7", 0}, {"", "1", -1}, {"B", "a", -1}, {"5", "5", 0},
      {"123456789012345678901234567890", "123456789012345678901234567891", -1},
      {"99999999999999999999999999", "100000000000000000000000000", -1},
      {"0", "00", 0}, {"٣", "3", 1}, {"é", "z", 1},
  };
  for (const auto& o : orders) EXPECT_EQ(rh_natural_cmp(o.x, o.y), o.cmp) << o.x << " " << o.y;
}

TEST(RunningHubFields, LinkTests) {
  // A link is an array of exactly two items, a string and then an integer or a boolean. The number
  // 4 as first item, the text "0" or the float 0.0 as second, or a third item make it an ordinary
  // value.
  const struct {
    const char* value;
    bool link;
  } values[] = {
      {R"(["4", 0])", true},  {R"(["4", true])", true}, {R"([4, 0])", false},     {R"(["4", "0"])", false},
      {R"(["4", 0, 1])", false}, {R"(["4", 0.0])", false}, {R"(["4"])", false},  {R"("4")", false},
  };
  for (const auto& v : values) EXPECT_EQ(runninghub_is_workflow_link_value(Json::parse(v.value)), v.link) << v.value;

  // A saved link is the JSON text of such an array inside a fieldValue string, with blanks around
  // it allowed. A real array in fieldValue does not count, nor does text that fails to parse, nor
  // a bare string in place of a field object.
  const struct {
    Json field;
    bool saved_link;
  } fields[] = {
      {{{"fieldValue", R"(["4", 0])"}}, true},
      {{{"fieldValue", " [\"4\", 0] \n"}}, true},
      {{{"fieldValue", R"(["4"])"}}, false},
      {{{"fieldValue", "[4, 0]"}}, false},
      {{{"fieldValue", R"(["4", "0"])"}}, false},
      {{{"fieldValue", R"(["4", 0)"}}, false},
      {{{"fieldValue", R"(x["4", 0])"}}, false},
      {{{"fieldValue", Json::parse(R"(["4", 0])")}}, false},
      {{{"fieldName", "x"}}, false},
      {Json("[\"4\", 0]"), false},
  };
  for (const auto& f : fields) EXPECT_EQ(runninghub_is_saved_link_field(f.field), f.saved_link) << f.field;
}

TEST(RunningHubFields, WorkflowLists) {
  // Node 3 mixes plain values with two links, node 13 has no inputs, the inputs of node 14 are an
  // array, and node 15 is no object. The last three must be passed over without an error.
  const Json workflow = Json::parse(R"({
    "3": {"class_type": "KSampler", "inputs": {"seed": 42, "steps": 20, "cfg": 7.5, "sampler_name": "euler",
          "denoise": 1.0, "model": ["4", 0], "positive": ["6", 0]}},
    "10": {"class_type": "LoadImage", "_meta": {"title": "Load Image"}, "inputs": {"image": "example.png"}},
    "11": {"class_type": "LoadImage", "inputs": {"image": "b.png"}},
    "12": {"class_type": "Note", "_meta": "not an object", "inputs": {"flag": false, "nothing": null,
           "pair": [1, 2], "text": "a photo of a living room"}},
    "13": {"class_type": "X"},
    "14": {"inputs": ["a"]},
    "15": "text"
  })");
  const Json items = runninghub_workflow_node_info_list(workflow);
  // Each item becomes one line such as "3/seed=42:NUMBER", so a single comparison covers order,
  // values and types. Reading fieldValue as a string also checks that numbers were turned into
  // text.
  std::vector<std::string> seen;
  for (const Json& item : items) {
    seen.push_back(item["nodeId"].get<std::string>() + "/" + item["fieldName"].get<std::string>() + "=" +
                   item["fieldValue"].get<std::string>() + ":" + item["fieldType"].get<std::string>());
  }
  // Order is that of the document, node 3 before node 10, and not that of sorted keys. The links
  // "model" and "positive" are left out. 1.0 keeps its decimal, null becomes an empty text, and
  // [1, 2] stays because its first item is no string and so it is no link.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "3/seed=42:NUMBER", "3/steps=20:NUMBER", "3/cfg=7.5:NUMBER", "3/sampler_name=euler:TEXT",
                      "3/denoise=1.0:NUMBER", "10/image=example.png:IMAGE", "11/image=b.png:IMAGE",
                      "12/flag=False:BOOLEAN", "12/nothing=:TEXT", "12/pair=[1, 2]:TEXT",
                      "12/text=a photo of a living room:IMAGE"}));
  EXPECT_EQ(items[0], Json::parse(R"({"nodeId": "3", "fieldName": "seed", "fieldValue": "42", "fieldType": "NUMBER",
                                       "source": "workflow"})"));

  const Json fields = runninghub_collect_workflow_fields(workflow);
  // ASSERT, because the checks below index into the list and rely on its positions matching those
  // of the items.
  ASSERT_EQ(fields.size(), items.size());
  // The id joins node id and field name with "::". The group is the title from _meta, and an image
  // field starts out as required.
  EXPECT_EQ(fields[5], Json::parse(R"({"id": "10::image", "nodeId": "10", "fieldName": "image",
      "fieldValue": "example.png", "fieldType": "IMAGE", "label": "image", "enabled": false,
      "sourceFromUpstream": true, "group": "Load Image", "note": "", "imageOrder": 0, "required": true})"));
  // Without a _meta title the group falls back to the node's class_type.
  EXPECT_EQ(fields[6]["group"], "LoadImage");
  EXPECT_EQ(fields[7]["group"], "Note");  // a _meta that is no object reads as none
  EXPECT_EQ(fields[0]["required"], false);
  // Normalising adds the five missing keys and changes nothing else.
  const Json normalized = runninghub_normalize_field(fields[5]);
  // The collected field has twelve keys, and the five added ones make seventeen.
  EXPECT_EQ(normalized.size(), 17u);
  // Normalising twice must equal normalising once, so a field that was already normalised can be
  // passed through again.
  EXPECT_EQ(runninghub_normalize_field(normalized), normalized);

  // An array, a text or null in place of a workflow object gives an empty list and no exception.
  for (const Json& other : {Json::array(), Json("x"), Json()}) {
    EXPECT_EQ(runninghub_workflow_node_info_list(other), Json::array());
    EXPECT_EQ(runninghub_collect_workflow_fields(other), Json::array());
  }
}

}  // namespace
}  // namespace morvat::runninghub
