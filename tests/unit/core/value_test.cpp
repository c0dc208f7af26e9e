/*
 * Checks the helpers that treat JSON values by Python's conventions: which values count as false,
 * how str and repr would print them, and lookups that never fail on the wrong type. Each test
 * feeds literal values to the helpers and shares nothing with the others.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/value.hpp"

namespace morvat::value {
namespace {

TEST(ValueEmpty, ReferenceTruthiness) {
  struct Case {
    Json v;
    bool empty;
  };
  // Zero counts as empty in each number type, negative zero included, but NaN does not. Strings
  // and containers are judged by size alone, so " ", "0" and an array holding one null are not
  // empty.
  const Case cases[] = {
      {nullptr, true},       {false, true},         {0, true},           {0u, true},
      {0.0, true},           {-0.0, true},          {"", true},          {Json::array(), true},
      {Json::object(), true}, {true, false},         {-1, false},         {0.5, false},
      {std::nan(""), false}, {" ", false},          {"0", false},        {Json::array({nullptr}), false},
      {Json{{"k", nullptr}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_empty(c.v), c.empty) << c.v.dump();
    EXPECT_EQ(truthy(c.v), !c.empty) << c.v.dump();
  }
  // A null pointer, which get yields for a missing member, counts as empty too.
  EXPECT_TRUE(is_empty(static_cast<const Json*>(nullptr)));
}

TEST(ValueText, TextFormAndRepr) {
  struct Case {
    Json v;
    std::string text, repr;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {true, "True", "True"},
      {nullptr, "None", "None"},
      {-7, "-7", "-7"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615", "18446744073709551615"},
      {1.0, "1.0", "1.0"},
      {1e-05, "1e-05", "1e-05"},
      {-inf, "-inf", "-inf"},
      {std::nan(""), "nan", "nan"},
      {"plain", "plain", "'plain'"},
      {"it's", "it's", "\"it's\""},
      {"say \"hi\"", "say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "both ' and \"", R"('both \' and "')"},
      {"back\\slash", "back\\slash", R"('back\\slash')"},
      {"tab\there\nnl\rcr", "tab\there\nnl\rcr", R"('tab\there\nnl\rcr')"},
      {std::string("\0\x1f\x7f", 3), std::string("\0\x1f\x7f", 3), R"('\x00\x1f\x7f')"},
      {"é中😀", "é中😀", "'é中😀'"},
      {"\xC2\x85\xC2\xA0\xC2\xAD", "\xC2\x85\xC2\xA0\xC2\xAD", R"('\x85\xa0\xad')"},
      {"\xE2\x80\x8B\xE2\x80\xA8", "\xE2\x80\x8B\xE2\x80\xA8", R"('\u200b\u2028')"},
      {"\xF3\xA0\x80\x81\xEE\x80\x80", "\xF3\xA0\x80\x81\xEE\x80\x80", R"('\U000e0001\ue000')"},
      {"bad\xFF", "bad\xEF\xBF\xBD", "'bad\xEF\xBF\xBD'"},
      {Json::parse(R"(["a", 1, null, true, 1.0, 1e-05, {"k": "v", "n": []}, {}, "it's"])"),
       R"(['a', 1, None, True, 1.0, 1e-05, {'k': 'v', 'n': []}, {}, "it's"])",
       R"(['a', 1, None, True, 1.0, 1e-05, {'k': 'v', 'n': []}, {}, "it's"])"},
      {Json{{"b", -0.0}, {"a", inf}}, "{'b': -0.0, 'a': inf}", "{'b': -0.0, 'a': inf}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_form(c.v), c.text) << c.repr;
    EXPECT_EQ(repr(c.v), c.repr) << c.repr;
  }
}

TEST(ValueLookup, ToleratesNonObjects) {
  const Json doc = Json::parse(R"({"name": "x", "n": 3})");
  // Stops the test on a null result, which the next line would dereference.
  ASSERT_NE(get(doc, "n"), nullptr);
  EXPECT_EQ(*get(doc, "n"), 3);
  EXPECT_EQ(get(doc, "missing"), nullptr);
  EXPECT_EQ(get(Json::array({1}), "n"), nullptr);
  EXPECT_EQ(get_string(doc, "name"), "x");
  // A number is not converted to text, so a caller cannot tell a member of the wrong type from a
  // missing one.
  EXPECT_EQ(get_string(doc, "n"), "");
  EXPECT_EQ(get_string(Json("text"), "name"), "");
}

}  // namespace
}  // namespace morvat::value
