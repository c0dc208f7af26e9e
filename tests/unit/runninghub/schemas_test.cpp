// Parameter schemas of registry models: lookups, values, defaults and size conversions.
#include <gtest/gtest.h>

#include "runninghub/schemas.hpp"

namespace morvat::runninghub {
namespace {

using V = std::vector<std::string>;

// Options come as records with a value or as bare scalars, and both end up as text. Null, the
// empty string and a record without a value are dropped. The number 1.0 keeps its decimal, true
// becomes "True", and a nested list becomes JSON text with its non-ASCII characters unescaped.
TEST(RunningHubSchemas, OptionsAndLookup) {
  EXPECT_EQ(runninghub_schema_options(Json::parse(
                R"({"options": [{"value": "16:9"}, "9:16", null, "", {"label": "x"}, 5, 1.0, true, [1, "二"]]})")),
            (V{"16:9", "9:16", "5", "1.0", "True", R"([1, "二"])"}));
  EXPECT_EQ(runninghub_schema_options(Json()), V{});

  const Json params = Json::parse(R"([
    "not a field",
    {"fieldKey": "aspect_ratio"},
    {"fieldKey": "x", "label": "RATIO"},
    {"fieldKey": "AspectRATIO"}
  ])");
  // Case is ignored but the underscore counts, so "aspect_ratio" at index 1 is passed over and
  // "AspectRATIO" at index 3 matches. The result points into params, which therefore has to
  // outlive it.
  EXPECT_EQ(runninghub_schema_field(params, {"aspectRatio"}), &params[3]);
  // The order of the records beats the order of the names: index 2 matches the second name by its
  // label and is returned before index 3, which matches the first name.
  EXPECT_EQ(runninghub_schema_field(params, {"aspectRatio", "ratio"}), &params[2]);
  EXPECT_EQ(runninghub_schema_field(params, {"", ""}), nullptr);
  EXPECT_EQ(runninghub_schema_field(Json(), {"x"}), nullptr);
}

TEST(RunningHubSchemas, ValueOfAField) {
  const Json res = Json::parse(R"({"options": ["1k", "2k", "4k"], "defaultValue": "2k"})");
  const Json no_default = Json::parse(R"({"options": ["1k", "2k", "4k"]})");
  const Json free = Json::parse(R"({"defaultValue": 5})");
  const Json numbers = Json::parse(R"({"options": [5, 10]})");
  // A preferred value must equal an option exactly, so "4K" falls back to the default "2k";
  // without a default the first option "1k" is taken. A field without options accepts what is
  // asked for, trimmed, and its default keeps its type (5 stays a number). A match among options
  // is returned as text, so 5 gives "5".
  const struct {
    const Json* field;
    Json preferred, value;
  } cases[] = {
      {&res, "4k", "4k"},          {&res, "4K", "2k"},         {&res, "8k", "2k"},
      {&res, Json(), "2k"},        {&no_default, "8k", "1k"},  {&free, " wide ", "wide"},
      {&free, Json(), 5},          {&numbers, 5, "5"},         {nullptr, Json(), ""},
      {nullptr, "x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(runninghub_schema_value(c.field, c.preferred), c.value) << c.preferred;
}

TEST(RunningHubSchemas, DefaultsFilledByType) {
  // A text that does not parse as its type is kept as text: "1.5" for INT, the overlong digits of
  // i4 and "inf" for FLOAT. The number 2.9 is cut to 2. The type is matched without regard to case
  // but not trimmed, so " BOOLEAN" leaves "yes" alone.
  Json params = Json::parse(R"([
    {"fieldKey": "kept", "defaultValue": "x"},
    {"fieldKey": "seed", "required": true},
    {"fieldKey": "seed_text", "required": true, "options": [1, 2]},
    {"fieldKey": "seed_int", "required": true, "options": [1, 2], "type": "INT"},
    {"fieldKey": "maybe", "required": "true", "options": [1]},
    {"fieldKey": "b1", "type": "BOOLEAN", "defaultValue": "True"},
    {"fieldKey": "b2", "type": "BOOLEAN", "defaultValue": "yes"},
    {"fieldKey": "b3", "type": "boolean", "defaultValue": 0},
    {"fieldKey": "b4", "type": " BOOLEAN", "defaultValue": "yes"},
    {"fieldKey": "i1", "type": "INTEGER", "defaultValue": " 10 "},
    {"fieldKey": "i2", "type": "INT", "defaultValue": "1.5"},
    {"fieldKey": "i3", "type": "INT", "defaultValue": 2.9},
    {"fieldKey": "i4", "type": "INT", "defaultValue": "99999999999999999999999"},
    {"fieldKey": "f1", "type": "FLOAT", "defaultValue": "1.5"},
    {"fieldKey": "f2", "type": "FLOAT", "defaultValue": 2},
    {"fieldKey": "f3", "type": "FLOAT", "defaultValue": "inf"},
    {"fieldKey": "zero", "defaultValue": 0},
    {"fieldKey": "  ", "defaultValue": 1},
    7
  ])");
  // A member that is present counts as set even when it is null, so the default "x" must not
  // replace it.
  Json body = Json::parse(R"({"kept": null})");
  Json& same = runninghub_apply_schema_defaults(body, params);
  EXPECT_EQ(&same, &body);
  EXPECT_EQ(body, Json::parse(R"({"kept": null, "seed_text": "1", "seed_int": 1, "b1": true, "b2": false,
                                  "b3": false, "b4": "yes", "i1": 10, "i2": "1.5", "i3": 2,
                                  "i4": "99999999999999999999999", "f1": 1.5, "f2": 2.0, "f3": "inf",
                                  "zero": 0})"));
  // Json compares 2 and 2.0 as equal, so the comparison above cannot tell whether f2 really became
  // a float.
  EXPECT_TRUE(body["f2"].is_number_float());
}

TEST(RunningHubSchemas, SizeConversions) {
  // A size in pixels is reduced by its common divisor: 1920x1080 divided by 120 gives 16:9. A
  // ratio written with a colon is not reduced, so 32:18 stays. The longer side picks the
  // resolution: 1399 is still 1k, 1536 is 2k and 3200 is 4k. Unusable input, such as a zero side
  // or three parts, gives 1:1 and 2k.
  const struct {
    Json size;
    std::string aspect, resolution;
  } sizes[] = {
      {"1920x1080", "16:9", "2k"},    {"1024 * 768", "4:3", "1k"},       {"16:9", "16:9", "2k"},
      {"AUTO", "auto", "2k"},         {" 32 : 18 ", "32:18", "2k"},      {"0x1024", "1:1", "2k"},
      {"", "1:1", "2k"},              {"1.5:1", "1:1", "2k"},            {"1:2:3", "1:1", "2k"},
      {"1024x1024", "1:1", "1k"},     {"1536x1024", "3:2", "2k"},        {"4096x4096", "1:1", "4k"},
      {"1080P", "1:1", "1080p"},      {"720p", "1:1", "720p"},           {"3200x10", "320:1", "4k"},
      {"1399x1", "1399:1", "1k"},     {Json(), "1:1", "2k"},
  };
  for (const auto& s : sizes) {
    EXPECT_EQ(runninghub_aspect_from_size(s.size), s.aspect) << s.size;
    EXPECT_EQ(runninghub_resolution_from_size(s.size), s.resolution) << s.size;
  }
  // The second argument replaces the usual "1:1" for a size that cannot be read.
  EXPECT_EQ(runninghub_aspect_from_size("", "auto"), "auto");
  EXPECT_EQ(runninghub_size_for_aspect(" 16:9 "), "1280x720");
  EXPECT_EQ(runninghub_size_for_aspect("9:16"), "720x1280");
  EXPECT_EQ(runninghub_size_for_aspect("auto"), "1280x720");
  // The aspect is looked up as written, so 32:18 is not found as 16:9 and the caller's fallback is
  // returned.
  EXPECT_EQ(runninghub_size_for_aspect("32:18", "none"), "none");
}

}  // namespace
}  // namespace morvat::runninghub
