/*
 * Pins how loosely typed plan JSON is turned into text, numbers, vectors and an overall box in
 * metres. Each reader takes a JSON value plus a fallback, and a table of inputs shows which values
 * are used and which fall back. The box reader goes further: it also has to settle the unit and
 * choose between two source objects in the plan. The tests share no state, so their order does not
 * matter.
 */
#include "three_d/plan_values.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace morvat::three_d {
namespace {

Json J(std::string_view text) { return json::parse(text); }

TEST(PlanReaders, TextOfValues) {
  struct Case {
    const char* value;
    const char* expected;
  };
  // Zero, false, blank strings and empty containers count as absent and give the default, while
  // other values take Python's spelling, such as True or None. The blank string holds U+3000, so
  // trimming must cover more than ASCII spaces.
  for (const Case& c : std::initializer_list<Case>{
           {"null", "dflt"}, {"0", "dflt"}, {"0.0", "dflt"}, {"false", "dflt"}, {"\" \\t\\u3000 \"", "dflt"},
           {"[]", "dflt"}, {"{}", "dflt"}, {"true", "True"}, {"7.0", "7.0"}, {"1e-05", "1e-05"}, {"5", "5"},
           {"\"  seat  \"", "seat"}, {"[\"a\", 1]", "['a', 1]"}, {"{\"k\": null}", "{'k': None}"}}) {
    EXPECT_EQ(_text(J(c.value), "dflt"), c.expected) << c.value;
  }
  EXPECT_EQ(_text(nullptr, "missing"), "missing");
  EXPECT_EQ(_text(J("null")), "");
}

TEST(PlanReaders, NumberOfValues) {
  struct Case {
    const char* value;
    double expected;
  };
  // The fallback -9.0 differs from every expected real result, so a rejected value cannot pass for
  // a parsed 0. Strings must be one finite decimal number after trimming: 1e999 overflows and is
  // rejected, but 1e-999 underflows to an accepted 0.0.
  for (const Case& c : std::initializer_list<Case>{
           {"\" 2.5 \"", 2.5}, {"\"1e3\"", 1000.0}, {"\"-.5\"", -0.5}, {"\"+3.\"", 3.0}, {"true", 1.0},
           {"false", 0.0}, {"12", 12.0}, {"-0.25", -0.25}, {"\"800mm\"", -9.0}, {"\"nan\"", -9.0},
           {"\"inf\"", -9.0}, {"\"-Infinity\"", -9.0}, {"\"1_000\"", -9.0}, {"\"0x10\"", -9.0},
           {"\"1e999\"", -9.0}, {"\"\"", -9.0}, {"\"1 2\"", -9.0}, {"\"1,5\"", -9.0}, {"null", -9.0},
           {"[1]", -9.0}, {"{}", -9.0}, {"\"1e-999\"", 0.0}}) {
    EXPECT_EQ(_number(J(c.value), -9.0), c.expected) << c.value;
  }
  EXPECT_EQ(_number(nullptr), 0.0);
}

TEST(PlanReaders, VectorFillsFromTheFrontOfTheDefault) {
  using V = std::vector<double>;
  // The one missing slot takes the first default, 0.3, and not the default at its own index, 0.2.
  EXPECT_EQ(_vector(J("[0.05]"), 2, {0.3, 0.2}), (V{0.05, 0.3}));
  // A null inside the list becomes 0.0 and keeps its slot, and the fourth entry is cut off by the
  // length 3.
  EXPECT_EQ(_vector(J("[1, \"2\", null, 4]"), 3), (V{1.0, 2.0, 0.0}));
  EXPECT_EQ(_vector(J("[]"), 2, {0.3, 0.4}), (V{0.3, 0.4}));
  EXPECT_EQ(_vector(J("[1, 2, 3, 4, 5]"), 3), (V{1.0, 2.0, 3.0}));
  EXPECT_EQ(_vector(J("\"1, 2, 3\""), 3), (V{0.0, 0.0, 0.0}));
  EXPECT_EQ(_vector(J("\"1, 2\""), 2, {0.3, 0.4}), (V{0.3, 0.4}));
  EXPECT_EQ(_vector(nullptr, 3, {7.0}), (V{7.0}));  // a short default gives a short vector
}

TEST(PlanReaders, OverallBoxFromThePlan) {
  struct Case {
    const char* plan;
    double w, d, h;
  };
  // A plain size above 20 marks the whole box as millimetres, so 20.1 also turns the depth 0.6
  // into 0.0006, while exactly 20 stays metres. overall_dimensions is read only when overall_bbox
  // gives no positive size.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"overall_bbox": {"width": 800, "depth": 600, "height": 750}})", 0.8, 0.6, 0.75},
           {R"({"overall_bbox": {"width": 20, "depth": 0.6, "height": 0.75}})", 20.0, 0.6, 0.75},
           {R"({"overall_bbox": {"width": 20.1, "depth": 0.6, "height": 0.75}})", 0.0201, 0.0006, 0.00075},
           {R"({"overall_bbox": {"width_mm": 12, "depth_mm": 15, "height_mm": 18}})", 0.012, 0.015, 0.018},
           // Millimetres are decided per key: the `width` key wins over `width_mm` and stays metres.
           {R"({"overall_bbox": {"width": 0.45, "width_mm": 450, "depth": 0.5, "height": 0.8}})", 0.45, 0.5, 0.8},
           {R"({"overall_bbox": {"width_mm": 450, "depth": 0.5, "height_m": 0.8}})", 0.45, 0.5, 0.8},
           {R"({"overall_bbox": {"width": null, "width_m": 0.8, "depth": 0.5}})", 0.0, 0.5, 0.0},
           {R"({"overall_bbox": {"width": 0.8, "depth": 0.6}, "overall_dimensions": {"height_m": 2}})", 0.8, 0.6, 0.0},
           {R"({"overall_bbox": {"width": -1, "depth": -2, "height": 0}, "overall_dimensions": {"width_m": 0.5}})",
            0.5, 0.0, 0.0},
           {R"({"overall_bbox": [1, 2], "overall_dimensions": {"width_mm": 800, "depth_m": 0.6}})", 0.8, 0.6, 0.0},
           {R"({"overall_dimensions": {"width_m": 0, "width_mm": 600, "depth_mm": 550, "height_m": 0.8}})",
            0.6, 0.55, 0.8},
           {R"({"overall_bbox": {"width": "0.0004567891"}})", 0.000457, 0.0, 0.0},
           {R"({"overall_bbox": "big"})", 0.0, 0.0, 0.0},
       }) {
    Json box = _bbox_from_plan(J(c.plan));
    // Checks that the result is an object with width as its first key before the fields are read
    // by name.
    ASSERT_EQ(json::dump(box).substr(0, 10), "{\"width\": ") << c.plan;
    EXPECT_DOUBLE_EQ(box["width"].get<double>(), c.w) << c.plan;
    EXPECT_DOUBLE_EQ(box["depth"].get<double>(), c.d) << c.plan;
    EXPECT_DOUBLE_EQ(box["height"].get<double>(), c.h) << c.plan;
  }
}

}  // namespace
}  // namespace morvat::three_d
