// Seed folding into the unsigned 32-bit range and random values of number fields.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "core/numbers.hpp"
#include "runninghub/seeds.hpp"

namespace morvat::runninghub {
namespace {

TEST(RunningHubSeeds, FoldingOneValue) {
  // The sign is dropped and a magnitude n above 2^32 - 1 becomes (n - 1) mod (2^32 - 1) + 1, so
  // 4294967296 gives 1 and never 0. Small fractions stay as they are, while 4294967296.9 loses its
  // fraction before folding. Text stays text, and is rewritten only when its value changes: " 42 "
  // keeps its spaces. Null, booleans, objects and arrays pass through.
  const struct {
    Json in;
    Json out;
  } cases[] = {
      {0, 0},
      {4294967295LL, 4294967295LL},
      {4294967296LL, 1},
      {-1, 1},
      {-4294967295LL, 4294967295LL},
      {"-7", "7"},
      {"4294967296", "1"},
      {"18446744073709551615", "1"},
      {18446744073709551615ULL, 1},
      {1.5, 1.5},
      {-0.5, -0.5},
      {12.7, 12.7},
      {4294967296.9, 1},
      {"1e3", "1e3"},
      {" 42 ", " 42 "},
      {"1e10", "1410065410"},  // 10^10 - 1 - 2 * (2^32 - 1) + 1
      {"abc", "abc"},
      {"", ""},
      {"inf", "inf"},
      {"1e999", "1e999"},
      {nullptr, nullptr},
      {true, true},
      {Json::object(), Json::object()},
      {Json::array({4294967296LL}), Json::array({4294967296LL})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_seed_uint32(c.in), c.out) << c.in;
  }
  // Huge magnitudes are folded on the exact integer, never in floating point.
  const Json huge = normalize_seed_uint32(Json(1e300));
  // The type is checked first because get would silently convert a floating-point result to an
  // integer.
  ASSERT_TRUE(huge.is_number_unsigned() || huge.is_number_integer());
  const auto h = huge.get<std::uint64_t>();
  EXPECT_GE(h, 1u);
  EXPECT_LE(h, kSeedUint32Max);
  EXPECT_EQ(normalize_seed_uint32(Json(-1e300)), huge);
  EXPECT_EQ(normalize_seed_uint32(Json(std::ldexp(1.0, 64))), Json(1));   // 2^64 ≡ 1
  EXPECT_EQ(normalize_seed_uint32(Json(std::ldexp(3.0, 100))), Json(48)); // 3 * 2^(100 mod 32 = 4)
}

TEST(RunningHubSeeds, WorkflowsAndNodeLists) {
  // The name of the member decides, in any case: seed, Seed, noise_seed and list_seed are folded,
  // whereas steps holds the same large number and must keep it.
  const Json workflow = Json::parse(R"({"3": {"inputs": {"seed": 4294967296, "steps": 4294967296,
      "Seed": -1, "noise_seed": "4294967296", "denoise": 0.5, "list_seed": [4294967296, 3],
      "seed_obj": {"value": 4294967296}}}, "top": 4294967296})");
  const Json before = workflow;
  const Json out = sanitize_seed_like_workflow_values(workflow);
  const Json& in = out["3"]["inputs"];
  EXPECT_EQ(in["seed"], 1);
  EXPECT_EQ(in["steps"], 4294967296LL);
  EXPECT_EQ(in["Seed"], 1);
  EXPECT_EQ(in["noise_seed"], "1");
  EXPECT_EQ(in["denoise"], 0.5);
  // The elements of a list under a seed-like name are folded one by one, although
  // normalize_seed_uint32 leaves an array untouched when given one directly.
  EXPECT_EQ(in["list_seed"], Json::array({1, 3}));
  // Inside an object the inner name counts, and "value" is not seed-like even under seed_obj.
  EXPECT_EQ(in["seed_obj"]["value"], 4294967296LL);
  EXPECT_EQ(out["top"], 4294967296LL);
  // The result is a separate value; the caller's workflow must stay as it was.
  EXPECT_EQ(workflow, before);
  EXPECT_EQ(sanitize_seed_like_workflow_values(Json(4294967296LL)), 4294967296LL);
  // The second argument stands in for the member name, which a bare number does not have.
  EXPECT_EQ(sanitize_seed_like_workflow_values(Json(4294967296LL), "seed"), 1);

  // The first item is recognised by its label alone, since its fieldName is just "value". The text
  // and the number 7 are not records and drop out, which leaves four of the six items and moves
  // the later ones forward.
  const Json items = Json::parse(R"([{"fieldName": "value", "label": "随机种子", "fieldValue": "-2"},
      {"fieldName": "x", "note": "noise", "fieldValue": 5}, "text", 7, {"fieldName": "seed"},
      {"fieldName": "width", "fieldValue": 4294967296}])");
  const Json list = sanitize_runninghub_node_info_list(items);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["fieldValue"], "2");
  EXPECT_EQ(list[1]["fieldValue"], 5);
  EXPECT_TRUE(list[2].contains("fieldValue"));
  // A record without a fieldValue is kept and gains a null one.
  EXPECT_TRUE(list[2]["fieldValue"].is_null());
  EXPECT_EQ(list[3]["fieldValue"], 4294967296LL);
  EXPECT_EQ(sanitize_runninghub_node_info_list(Json()), Json::array());
}

TEST(RunningHubSeeds, RandomValuesStayInTheirBounds) {
  RandomSource random(7);
  // The draws share one source, so each call continues its sequence. The set drops repeated
  // values, which keeps the checks below short.
  const auto draws = [&random](const Json& field, int n = 300) {
    std::set<std::string> out;
    for (int i = 0; i < n; ++i) out.insert(rh_random_field_value(field, random));
    return out;
  };
  const auto as_number = [](const std::string& s) { return std::stod(s); };
  // Each row gives the bounds that the drawn texts must respect. Reversed limits are swapped, so
  // 10 and 1 mean 1 to 10. An empty text, "None", "inf" and "nan" count as no limit and leave 0 to
  // 999999. A seed field is held within 0 to 4294967295 whatever limits it names. A step of 0 or
  // -1 still yields whole numbers.
  const struct {
    Json field;
    double lo, hi;
    bool integer;
  } cases[] = {
      {nullptr, 0, 999999, true},
      {{{"fieldName", "seed"}}, 0, 4294967295.0, true},
      {{{"fieldName", "seed"}, {"min", -5}, {"max", "18446744073709551615"}}, 0, 4294967295.0, true},
      {{{"min", 10}, {"max", 1}}, 1, 10, true},
      {{{"min", ""}, {"max", "None"}}, 0, 999999, true},
      {{{"min", 0}, {"max", 11}, {"step", 4}}, 0, 11, true},
      // The seed field with step 2 can no longer send 4294967296.
      {{{"fieldName", "seed"}, {"step", 2}}, 0, 4294967295.0, true},
      {{{"min", 0}, {"max", 1}, {"step", 0.1}}, 0, 1, false},
      {{{"min", "inf"}, {"max", "nan"}, {"step", "-inf"}}, 0, 999999, true},
      {{{"min", 0}, {"max", 10}, {"step", 0}}, 0, 10, true},
      {{{"min", 0}, {"max", 10}, {"step", -1}}, 0, 10, true},
  };
  for (const auto& c : cases) {
    for (const std::string& v : draws(c.field)) {
      EXPECT_GE(as_number(v), c.lo) << c.field << " " << v;
      EXPECT_LE(as_number(v), c.hi) << c.field << " " << v;
      // Whole-number fields must print as plain digits, so a trailing ".0" or an exponent fails
      // here.
      if (c.integer) { EXPECT_EQ(v.find_first_not_of("-0123456789"), std::string::npos) << c.field << " " << v; }
    }
  }
  // Values lie on the grid that starts at min: 0, 4 and 8. The next one, 12, would pass the
  // maximum, and 11 itself is not on the grid.
  for (const std::string& v : draws({{"min", 0}, {"max", 11}, {"step", 4}})) {
    EXPECT_TRUE(v == "0" || v == "4" || v == "8") << v;
  }
  for (const std::string& v : draws({{"min", 0}, {"max", 1}, {"step", 0.1}})) {
    EXPECT_EQ(num::float_repr(std::stod(v)), v);  // shortest text of the snapped double
  }
  bool half = false;
  // One draw in the shape of digit, point, digit, such as 1.5, is enough; 300 draws make missing
  // it practically impossible.
  for (const std::string& v : draws({{"min", 1}, {"max", 5}, {"step", 0.5}})) half |= v.size() == 3 && v[1] == '.';
  EXPECT_TRUE(half);
  // The same seed gives the same values.
  RandomSource a(99), b(99);
  // Two separate sources are needed, since a second draw from the same one would already have
  // moved on.
  EXPECT_EQ(rh_random_field_value(Json(), a), rh_random_field_value(Json(), b));
}

}  // namespace
}  // namespace morvat::runninghub
