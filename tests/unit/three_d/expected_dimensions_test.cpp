/*
 * Checks how the sizes wanted in a plan become targets in metres. length_to_meters reads one
 * value, expected_dimensions picks width, depth and height out of a plan, and expected_targets
 * adds the ratios between them, component names and silhouette targets. The cases are mostly
 * tables of JSON text, and most results are compared as dumped text, so key order and the
 * difference between 20 and 20.0 count too.
 */
#include "three_d/expected_dimensions.hpp"

#include <gtest/gtest.h>

namespace morvat::three_d {
namespace {

// A JSON string would be dumped with quotes, so the bare word none can only mean an empty
// optional.
std::string dumped(const std::optional<Json>& v) { return v ? json::dump(*v) : "none"; }

TEST(ExpectedDimensions, LengthsInMetres) {
  // A bare number up to 20 is taken as metres and a larger one as millimetres: 20 stays 20, 20.5
  // gives 0.0205, 20000 gives 20.0, and 20001 would give 20.001 and is refused. With a unit, the
  // unit is applied first and a result above 20 is divided by 1000 again: "25m" gives 0.025 and
  // "30000mm" is 30 m, then 0.03. Zero, negative numbers, and text with a plus sign, a comma, an
  // exponent or no leading digit give none.
  const std::pair<const char*, const char*> cases[] = {
      {"900", "0.9"},         {R"("900mm")", "0.9"},    {R"("90cm")", "0.9"},     {R"("0.9m")", "0.9"},
      {R"(" 1200 MM ")", "1.2"}, {R"("1.2")", "1.2"},   {"20", "20"},             {"1", "1"},
      {"20.5", "0.0205"},     {"20000", "20.0"},        {R"("25m")", "0.025"},    {R"("30000mm")", "0.03"},
      {"1.5", "1.5"},         {R"("7 cm")", "0.07"},    {"20001", "none"},        {"0", "none"},
      {"-5", "none"},         {R"("-5")", "none"},      {R"("1,200")", "none"},   {R"(".5m")", "none"},
      {R"("5 ft")", "none"},  {R"("1e3")", "none"},     {R"("+5")", "none"},      {"true", "none"},
      {"false", "none"},      {"[1]", "none"},          {"null", "none"},         {R"("")", "none"},
      {"{}", "none"},         {"1e300", "none"},        {R"("0")", "none"},       {R"("5m\n")", "5.0"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(dumped(length_to_meters(json::parse(input))), want) << input;
}

TEST(ExpectedDimensions, OverallDimensionsFromThePlan) {
  // d_cm 120 shows the ignored suffix: 120 is above 20 and so read as millimetres, 0.12, where
  // centimetres would give 1.2. Results are rounded to four places, 0.123456 to 0.1235. A
  // dimensions array is not an object, so overall_bbox is used.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"dimensions": {"width": "1200mm", "depth": 800, "height_m": 0.75}})",
       R"({"overall_width": 1.2, "overall_depth": 0.8, "overall_height": 0.75})"},
      // A direct entry beats a nested one whichever comes first.
      {R"({"dimensions": {"overall": {"width": 1.1}, "width": 1.3}})", R"({"overall_width": 1.3})"},
      {R"({"dimensions": {"width": 1.3, "overall": {"width": 1.1, "Depth": 0.4}}})",
       R"({"overall_width": 1.3, "overall_depth": 0.4})"},
      // First nested value wins; deeper objects are unreadable.
      {R"({"dimensions": {"a": {"h": 0.5}, "b": {"h": 0.7}, "c": {"w": {"x": 1}}}})", R"({"overall_height": 0.5})"},
      // An unreadable first choice lets the next spelling try.
      {R"({"dimensions": {"overall_width": "n/a", "width": 1.0}})", R"({"overall_width": 1.0})"},
      // Later direct duplicate wins; key cleaning; the suffix's unit is not used.
      {R"({"dimensions": {"Overall-Width_MM": 0.5, "overall_width": 0.6, " H ": 2, "d_cm": 120}})",
       R"({"overall_width": 0.6, "overall_depth": 0.12, "overall_height": 2})"},
      {R"({"dimensions": {"width_meters": 0.123456}})", R"({"overall_width": 0.1235})"},
      // dimensions wins even when it holds nothing usable.
      {R"({"dimensions": {"colour": "red"}, "overall_bbox": {"width": 1, "depth": 1, "height": 1}})", "{}"},
      {R"({"dimensions": [1, 2], "overall_bbox": {"w": 1.8}})", R"({"overall_width": 1.8})"},
      {R"([{"dimensions": {"width": 1}}])", "{}"},
      {"null", "{}"},
  };
  for (const auto& [plan, want] : cases) EXPECT_EQ(json::dump(expected_dimensions(json::parse(plan))), want) << plan;
}

TEST(ExpectedDimensions, TargetsRecord) {
  // 1.8 / 0.8 = 2.25, 0.9 / 0.8 = 1.125 and 1.8 / 0.9 = 2.0; the front view's own 2.0 then
  // replaces 2.25 among the silhouette targets. Empty or absent names and entries that are not
  // objects are skipped, the number 5 becomes text, and a repeated name stays.
  EXPECT_EQ(json::dump(expected_targets(json::parse(R"({"overall_bbox": {"width": 1.8, "depth": 0.9, "height": 0.8},
      "components": [{"name": "seat"}, {"name": ""}, "leg", {"id": "x"}, {"name": 5}, {"name": "seat"}],
      "qa_constraints": {"required_components": ["seat"]}, "silhouette": {"front": {"aspect_ratio": 2.0}}})"))),
            R"({"overall_width": 1.8, "overall_depth": 0.9, "overall_height": 0.8, )"
            R"("ratio_targets": {"overall_width_height": 2.25, "overall_depth_height": 1.125, "overall_width_depth": 2.0}, )"
            R"("component_names": ["seat", "5", "seat"], "required_components": ["seat"], )"
            R"("silhouette": {"front": {"aspect_ratio": 2.0}}, )"
            R"("silhouette_targets": {"overall_width_height": 2.0, "overall_depth_height": 1.125, "overall_width_depth": 2.0}})");

  // No height: zeros in ratio_targets, only the top silhouette target.
  EXPECT_EQ(json::dump(expected_targets(json::parse(R"({"dimensions": {"width": 1.0, "depth": 0.3}})"))),
            R"({"overall_width": 1.0, "overall_depth": 0.3, )"
            R"("ratio_targets": {"overall_width_height": 0, "overall_depth_height": 0, "overall_width_depth": 3.333333}, )"
            R"("component_names": [], "required_components": [], "silhouette": {}, )"
            R"("silhouette_targets": {"overall_width_depth": 3.333333}})");

  EXPECT_EQ(json::dump(expected_targets(Json::object())),
            R"({"ratio_targets": {"overall_width_height": 0, "overall_depth_height": 0, "overall_width_depth": 0}, )"
            R"("component_names": [], "required_components": [], "silhouette": {}, "silhouette_targets": {}})");
  // Unlike the empty object above, which still gives a record with its keys, these give an object
  // with none.
  for (const char* not_object : {"null", "[1]", R"("plan")", "3"}) {
    EXPECT_EQ(expected_targets(json::parse(not_object)), Json::object()) << not_object;
  }
  // Parts of the wrong kind count as absent.
  const Json odd = expected_targets(json::parse(
      R"({"components": {"a": {"name": "x"}}, "qa_constraints": ["seat"], "silhouette": "wide"})"));
  EXPECT_EQ(odd["component_names"], Json::array());
  EXPECT_EQ(odd["required_components"], Json::array());
  EXPECT_EQ(odd["silhouette"], "wide");
  EXPECT_EQ(odd["silhouette_targets"], Json::object());
}

TEST(ExpectedDimensions, SilhouetteViewRatios) {
  const std::string dims = R"("dimensions": {"width": 1.6, "depth": 0.8, "height": 1.0})";
  // The sizes alone give 1.6, 0.8 and 2.0, and a view without a usable ratio keeps its value. A
  // zero aspect_ratio is passed over, but a lone ratio of 0 is taken as 0.0. true counts as 1.0,
  // and number text is trimmed and read; "nan" and an array are not usable.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"front": {"aspect_ratio": 0, "ratio": "1.6"}})", R"({"overall_width_height": 1.6)"},
      {R"({"front": {"aspect_ratio": "wide"}})", R"({"overall_width_height": 1.6)"},  // unconvertible: skipped
      {R"({"front": {"ratio": 0}})", R"({"overall_width_height": 0.0)"},
      {R"({"front": {"aspect_ratio": null, "width_height_ratio": 3}})", R"({"overall_width_height": 3.0)"},
      {R"({"front": {"ratio": true}, "side": {"ratio": " 2.5 "}, "top": {"ratio": [1]}})",
       R"({"overall_width_height": 1.0, "overall_depth_height": 2.5, "overall_width_depth": 2.0})"},
      {R"({"front": {"ratio": null}, "side": "tall", "top": {"ratio": "nan"}})",
       R"({"overall_width_height": 1.6, "overall_depth_height": 0.8, "overall_width_depth": 2.0})"},
      {R"({"front": {"ratio": 1e9}})", R"({"overall_width_height": 1000000000.0)"},
  };
  for (const auto& [silhouette, want] : cases) {
    const Json t = expected_targets(json::parse("{" + dims + R"(, "silhouette": )" + silhouette + "}"));
    // rfind from position 0 is a prefix test, so a case may leave out the views after the ones it
    // is about.
    EXPECT_EQ(json::dump(t["silhouette_targets"]).rfind(want, 0), 0u) << silhouette << " -> " << t["silhouette_targets"];
  }
}

}  // namespace
}  // namespace morvat::three_d
