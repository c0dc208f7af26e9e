/*
 * Pins down how JSON text is written, counted, read and compared, mostly through tables of an
 * input and the exact result expected. The dump tests feed values to json::dump and compare whole
 * strings, so a changed space or escape fails. The parse tests check the kinds and order of what
 * was read, or catch json::ParseError and compare its position and message. The last tests cover
 * json::same_value, which compares by value across number kinds, and json::reserve_members, which
 * must leave the held values where they are. The tests share only the constant layouts below, so
 * they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "core/value.hpp"

namespace morvat {
namespace {

using json::DumpOptions;
using json::Separators;

// The default options, which the tables expect to give one line, a space after each comma and
// colon, and non-ASCII text kept as it is.
constexpr DumpOptions kSpaced{};
// An indent of -1 means one line. That is not the same as 0, which still breaks lines but puts no
// spaces before them.
constexpr DumpOptions kAscii{.indent = -1, .separators = Separators::Spaced, .ensure_ascii = true};
constexpr DumpOptions kCompact{.indent = -1, .separators = Separators::Compact, .ensure_ascii = false};

// One row of the dump table. The name is printed on failure, and the C++ type given for value
// decides the JSON kind: 1.0 becomes a float and prints as "1.0", while an int64 limit prints as a
// plain integer.
struct DumpCase {
  const char* name;
  Json value;
  DumpOptions options;
  std::string expected;
};

TEST(JsonDump, LayoutsNumbersAndEscapes) {
  const Json nested = Json::parse(R"({"a": [1, 2, {}], "b": {}, "c": [], "d": {"e": null}})");
  // Where a hex escape is followed by a letter such as b, the literal is split in two, because C++
  // would read "\xffb" as one longer escape. The float rows sit on both sides of each change of
  // form: 0.0001 is positional but 1e-05 is not, and 9999999999999998.0 is positional but 1e+16 is
  // not.
  const DumpCase cases[] = {
      {"spaced one line", nested, kSpaced, R"({"a": [1, 2, {}], "b": {}, "c": [], "d": {"e": null}})"},
      {"compact one line", nested, kCompact, R"({"a":[1,2,{}],"b":{},"c":[],"d":{"e":null}})"},
      {"indent 2, empty containers stay inline", nested, {.indent = 2},
       "{\n  \"a\": [\n    1,\n    2,\n    {}\n  ],\n  \"b\": {},\n  \"c\": [],\n  \"d\": {\n    \"e\": null\n  }\n}"},
      {"indent 0 still breaks lines", Json::parse(R"({"a": [1, {"x": []}]})"), {.indent = 0},
       "{\n\"a\": [\n1,\n{\n\"x\": []\n}\n]\n}"},
      {"indent with compact separators", Json::parse(R"({"a": [1, 2]})"),
       {.indent = 2, .separators = Separators::Compact}, "{\n  \"a\":[\n    1,\n    2\n  ]\n}"},
      {"key order kept", Json::parse(R"({"z": 1, "a": 2, "m": 3})"), kCompact, R"({"z":1,"a":2,"m":3})"},
      {"scalars", Json::parse(R"([true, false, null, "x"])"), kSpaced, R"([true, false, null, "x"])"},
      // Floats print as the shortest round-trip repr; integers stay integers.
      {"float 1.0", 1.0, kSpaced, "1.0"},
      {"float 0.1", 0.1, kSpaced, "0.1"},
      {"float 1e-05", 1e-05, kSpaced, "1e-05"},
      {"float 0.0001 stays positional", 1e-4, kSpaced, "0.0001"},
      {"float 1e16", 1e16, kSpaced, "1e+16"},
      {"float 1.5e16", 1.5e16, kSpaced, "1.5e+16"},
      {"float just below 1e16", 9999999999999998.0, kSpaced, "9999999999999998.0"},
      {"float 15 digits", 123456789012345.0, kSpaced, "123456789012345.0"},
      {"float negative zero", -0.0, kSpaced, "-0.0"},
      {"float smallest", 5e-324, kSpaced, "5e-324"},
      {"float largest", std::numeric_limits<double>::max(), kSpaced, "1.7976931348623157e+308"},
      {"float 0.1 + 0.2", 0.1 + 0.2, kSpaced, "0.30000000000000004"},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), kSpaced, "-9223372036854775808"},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(), kSpaced, "18446744073709551615"},
      {"parsed 1.0 stays a float", Json::parse("[1.0, 1, 1e2]"), kCompact, "[1.0,1,100.0]"},
      // Strings.
      {"controls and quotes", "\"\\/\n\r\t\b\f\x01\x1f", kSpaced, R"("\"\\/\n\r\t\b\f\u0001\u001f")"},
      {"DEL kept raw", "a\x7f", kSpaced, "\"a\x7f\""},
      {"DEL escaped in ascii mode", "a\x7f", kAscii, R"("a\u007f")"},
      {"non-ASCII kept", "é中😀", kSpaced, "\"é中😀\""},
      {"non-ASCII escaped lower-case with surrogate pairs", "é中😀", kAscii, R"("\u00e9\u4e2d\ud83d\ude00")"},
      {"keys escaped too", Json{{"é", 1}}, kAscii, R"({"\u00e9": 1})"},
      {"invalid byte replaced", "a\xff" "b", kSpaced, "\"a\xEF\xBF\xBD" "b\""},
      {"truncated sequence is one replacement", "\xe2\x82" "x", kAscii, R"("\ufffdx")"},
      {"encoded surrogate is three replacements", "\xed\xa0\x80", kAscii, R"("\ufffd\ufffd\ufffd")"},
      {"overlong form replaced per byte", "\xc0\xaf", kAscii, R"("\ufffd\ufffd")"},
      {"embedded NUL", std::string("a\0b", 3), kSpaced, R"("a\u0000b")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::dump(c.value, c.options), c.expected) << c.name;
  }
}

// Long strings are scanned 8 bytes at a time: every byte that needs care is found at every
// offset, and writes as it does alone.
TEST(JsonDump, LongStringsEscapeAsShortOnes) {
  // The NUL entry needs its explicit length, since a plain "\0" literal would convert to an empty
  // string. The list mixes bytes that are escaped in both modes, bytes escaped only in ASCII mode,
  // and invalid UTF-8, which is replaced.
  const std::string specials[] = {"\"", "\\", "\n", std::string("\0", 1), "\x1f", "\x7f", "\xff",
                                  "\xe2\x82", "é", "中", "😀", "\xed\xa0\x80"};
  for (const DumpOptions& options : {kSpaced, kAscii}) {
    for (const std::string& special : specials) {
      const std::string alone = json::dump(special, options);
      // Drops the quotes that dump puts round the string, leaving just what the special bytes turn
      // into. For a newline, alone is four characters long and inner is the two characters of its
      // escape.
      const std::string inner = alone.substr(1, alone.size() - 2);
      // Offsets 0 to 19 put the special bytes at each place within an 8-byte step, in the first
      // step and in later ones. At least one 'b' always follows, so a truncated sequence is also
      // tried with a valid byte after it, not just at the end of the text.
      for (std::size_t at = 0; at < 20; ++at) {
        const std::string text = std::string(at, 'a') + special + std::string(20 - at, 'b');
        EXPECT_EQ(json::dump(text, options), "\"" + std::string(at, 'a') + inner + std::string(20 - at, 'b') + "\"")
            << at << " " << alone;
      }
    }
  }
}

TEST(JsonDump, ShorthandsUseTheirLayouts) {
  const Json doc = Json::parse(R"({"名": [1, 2.5]})");
  EXPECT_EQ(json::dump_compact(doc), R"({"名":[1,2.5]})");
  EXPECT_EQ(json::dump_pretty(doc, 4), "{\n    \"名\": [\n        1,\n        2.5\n    ]\n}");
}

TEST(JsonDump, NonFiniteFloatsAreRefused) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    // The bad number sits in an array inside an object, after a good member, so the refusal has to
    // come from deep in the walk and not just from a check of the top value.
    Json doc = {{"ok", 1}, {"bad", Json::array({bad})}};
    EXPECT_THROW(json::dump(doc), json::NotFiniteError);
    EXPECT_THROW(json::dump_compact(doc), json::NotFiniteError);
  }
}

TEST(JsonCount, ValuesWithoutBuildingThemUpToTheStop) {
  // Each container and each scalar counts as one, and keys do not count. {"a": 1, "b": [true,
  // null, {}]} gives 6: the object, 1, the array, true, null and the inner object. Text that
  // breaks off still gives a count: in the last row the array and its unclosed string make 2.
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"  ", 0},
      {"1", 1},
      {"[]", 1},
      {"[ ]", 1},
      {"{}", 1},
      {"[1, 2, 3]", 4},
      {R"({"a": 1, "b": [true, null, {}]})", 6},
      {R"(["a,b", "[{", "c\",d"])", 4},  // commas and brackets inside strings do not count
      {R"({"k,": {"x": [ ]}})", 3},
      {R"(["a\\", "b\\\", c", 1])", 4},  // an even run of backslashes ends the string, an odd one not
      {R"(["\\\\\"", [1, 2]])", 5},
      {R"(["never ends, [1)", 2},
  };
  for (const auto& [text, values] : cases) EXPECT_EQ(json::count_values(text, 100), values) << text;
  std::string many = "[";
  for (int i = 0; i < 1000; ++i) many += "0,";
  many += "0]";
  // The text holds 1001 zeros in one array, 1002 values in all. With a stop of 100 the result is
  // exactly 100, so a result equal to the stop means "at least this many".
  EXPECT_EQ(json::count_values(many, 100), 100u);
  EXPECT_EQ(json::count_values(many, 5000), 1002u);
}

TEST(JsonParse, RoundTripKeepsKindsAndOrder) {
  const std::string text = R"({"b":1,"a":1.0,"big":18446744073709551615,"neg":-9223372036854775808,"s":"中\u00e9"})";
  const Json doc = json::parse(text);
  EXPECT_TRUE(doc["b"].is_number_integer());
  EXPECT_TRUE(doc["a"].is_number_float());
  EXPECT_EQ(json::dump_compact(doc),
            R"({"b":1,"a":1.0,"big":18446744073709551615,"neg":-9223372036854775808,"s":"中é"})");
}

// Integers beyond 64 bits keep every digit through parse, dump and the text form; the 64-bit
// edges stay plain integers, and anything with a fraction or an exponent stays a float.
TEST(JsonParse, IntegersBeyond64BitsKeepTheirDigits) {
  const struct {
    const char* text;
    bool big;
  } cases[] = {
      {"123456789012345678901234", true},
      {"-123456789012345678901234", true},
      {"18446744073709551616", true},
      {"-9223372036854775809", true},
      {"18446744073709551615", false},
      {"-9223372036854775808", false},
      {"-0", false},
  };
  for (const auto& c : cases) {
    const Json doc = json::parse(std::string(R"({"n": )") + c.text + "}");
    EXPECT_EQ(json::big_integer_text(doc["n"]).has_value(), c.big) << c.text;
    EXPECT_EQ(doc["n"].is_number_integer(), !c.big) << c.text;
    // The minus sign of "-0" is lost because it is read as the integer 0. One side is made a
    // std::string so that the characters are compared and not two pointers.
    const std::string back = c.text == std::string("-0") ? "0" : c.text;
    EXPECT_EQ(json::dump_pretty(doc, 2), "{\n  \"n\": " + back + "\n}") << c.text;
    EXPECT_EQ(value::text_form(doc["n"]), back) << c.text;
    EXPECT_TRUE(json::same_value(doc, json::parse(json::dump_compact(doc)))) << c.text;
  }
  EXPECT_TRUE(json::parse("123456789012345678901234.0").is_number_float());
  EXPECT_TRUE(json::parse("1234567890123456789012345e2").is_number_float());
  // Only the JSON spelling of an integer is taken, so a plus sign, a leading zero or a trailing
  // space gives no result.
  EXPECT_FALSE(json::integer_from_text("+1"));
  EXPECT_FALSE(json::integer_from_text("01"));
  EXPECT_FALSE(json::integer_from_text("1 "));
  // Compared exactly: 2^70 is a double exactly, 10^23 is not.
  const auto big = [](const char* digits) { return *json::integer_from_text(digits); };
  EXPECT_TRUE(json::same_value(big("1180591620717411303424"), Json(1180591620717411303424.0)));
  // The double nearest to 10^23 is 99999999999999991611392, so a comparison that first rounded the
  // big integer to a double would wrongly call them equal.
  EXPECT_FALSE(json::same_value(big("100000000000000000000000"), Json(1e23)));
  EXPECT_FALSE(json::same_value(big("100000000000000000000000"), big("100000000000000000000001")));
  // A big integer is still a number, so it does not equal a string of the same digits.
  EXPECT_FALSE(json::same_value(big("100000000000000000000000"), Json("100000000000000000000000")));
}

TEST(JsonParse, ByteOrderMark) {
  const std::string bom = "\xEF\xBB\xBF";
  EXPECT_EQ(json::parse(bom + R"({"a":1})"), Json({{"a", 1}}));
  try {
    json::parse(bom + "{}", {.reject_bom = true});
    FAIL() << "BOM accepted";
  } catch (const json::ParseError& e) {
    EXPECT_EQ(e.position, 0u);
    EXPECT_STREQ(e.what(), "Unexpected UTF-8 BOM (decode using utf-8-sig)");
  }
  // Only one mark is skipped; a second one is text where a value should be.
  EXPECT_THROW(json::parse(bom + bom + "{}"), json::ParseError);
}

TEST(JsonParse, DepthCap) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The cap is inclusive: eight open brackets pass with max_depth 8. The ninth is refused below at
  // position 8, its own zero-based index.
  EXPECT_NO_THROW(json::parse(nested(8), {.max_depth = 8}));
  try {
    json::parse(nested(9), {.max_depth = 8});
    FAIL() << "depth 9 accepted";
  } catch (const json::ParseError& e) {
    EXPECT_EQ(e.position, 8u);
  }
  // Brackets inside strings (also after escaped quotes and backslashes) do not count.
  EXPECT_NO_THROW(json::parse(R"(["[[[[\"[[[[", "\\", "{{{{{{{{{{"])", {.max_depth = 1}));
  // Far past any stack: refused up front, not by crashing.
  EXPECT_THROW(json::parse(nested(1000000)), json::ParseError);
  EXPECT_THROW(json::parse(std::string(1000000, '{')), json::ParseError);
}

TEST(JsonParse, NonFiniteLiteralsOnlyWhenAllowed) {
  const std::string text = R"({"a": NaN, "b": [Infinity, {"c": -Infinity}, 1.5, null], "d": "NaN Infinity"})";
  EXPECT_THROW(json::parse(text), json::ParseError);
  Json doc = json::parse(text, {.allow_non_finite = true});
  EXPECT_TRUE(std::isnan(doc["a"].get<double>()));
  EXPECT_EQ(doc["b"][0].get<double>(), INFINITY);
  EXPECT_EQ(doc["b"][1]["c"].get<double>(), -INFINITY);
  EXPECT_EQ(doc["b"][2], 1.5);
  EXPECT_TRUE(doc["b"][3].is_null());
  // The same words inside a string are plain text and must come through unchanged, even while the
  // literals outside strings are being accepted.
  EXPECT_EQ(doc["d"], "NaN Infinity");
  // Errors keep the reference message and position; "-NaN" is no literal.
  try {
    json::parse("[NaN, -NaN]", {.allow_non_finite = true});
    FAIL() << "-NaN accepted";
  } catch (const json::ParseError& e) {
    // In "[NaN, -NaN]" index 6 is the minus sign, so the position refers to the caller's text even
    // though an allowed literal was read before it.
    EXPECT_EQ(e.position, 6u);
    EXPECT_STREQ(e.what(), "Expecting value");
  }
}

// One row of the error table. The position is zero-based and counts characters, so it differs from
// the byte offset once non-ASCII text comes before the error.
struct ErrorCase {
  std::string text;
  std::size_t position;
  std::string message;
};

TEST(JsonParse, ErrorsCarryReferencePositionAndMessage) {
  // Positions point at where reading stopped making sense. "01" fails at 1, because 0 is already a
  // whole value and the 1 is extra; an unterminated string is reported at its opening quote, 0. In
  // the last row the second comma is character 9 but byte 13, as each of the two Chinese
  // characters takes three bytes.
  const ErrorCase cases[] = {
      {"", 0, "Expecting value"},
      {"  ", 2, "Expecting value"},
      {R"({"a": })", 6, "Expecting value"},
      {"[1,]", 3, "Expecting value"},
      {R"({"a":1,})", 7, "Expecting property name enclosed in double quotes"},
      {"{", 1, "Expecting property name enclosed in double quotes"},
      {"[", 1, "Expecting value"},
      {R"({"a" 1})", 5, "Expecting ':' delimiter"},
      {"[1 2]", 3, "Expecting ',' delimiter"},
      {R"("abc)", 0, "Unterminated string starting at"},
      {"\"a\x01\"", 2, "Invalid control character at"},
      {R"("\x")", 1, "Invalid \\escape"},
      {R"("\u12")", 2, "Invalid \\uXXXX escape"},
      {R"("\u00zz"x)", 2, "Invalid \\uXXXX escape"},
      {R"(["\ud800\u12"])", 9, "Invalid \\uXXXX escape"},
      {"01", 1, "Extra data"},
      {"1.", 1, "Extra data"},
      {"{} {}", 3, "Extra data"},
      {"-", 0, "Expecting value"},
      {"nul", 0, "Expecting value"},
      // Positions count characters, not bytes.
      {R"({"名字": 1,, })", 9, "Expecting property name enclosed in double quotes"},
  };
  for (const auto& c : cases) {
    try {
      json::parse(c.text);
      // ADD_FAILURE does not end the test, so the remaining rows are still tried.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const json::ParseError& e) {
      EXPECT_EQ(e.position, c.position) << c.text;
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
  }
}

TEST(JsonParse, InputsOnlyTheUnderlyingParserRefuses) {
  // Accepted by the reference decoder but not by standard JSON: still an error with a message.
  for (std::string text : {"NaN", "[Infinity]", "\"a\xff\""}) {
    try {
      json::parse(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const json::ParseError& e) {
      EXPECT_NE(std::string(e.what()), "") << text;
      // The JSON library starts its own exception texts with this prefix. Callers must get a
      // message in the style of this parser, not the library's wording passed through.
      EXPECT_EQ(std::string(e.what()).find("[json.exception"), std::string::npos) << e.what();
    }
  }
}

TEST(JsonParse, NumberTooLargeForADoubleIsAParseError) {
  // The position is that of the number's first character, its sign included: in the second text
  // the minus is character 7, although it is byte 9.
  for (const auto& [text, position] : {std::pair<std::string, std::size_t>{"1e400", 0},
                                       {R"({"名": [-1e400]})", 7}}) {
    try {
      json::parse(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const json::ParseError& e) {
      EXPECT_EQ(e.position, position) << text;
    }
  }
  // Too small is not an error: the value lies below the smallest double, about 5e-324, and becomes
  // zero.
  EXPECT_EQ(json::parse("1e-400"), Json(0.0));
}

TEST(JsonParse, RepeatedKeysKeepFirstPlaceAndLastValue) {
  // Small objects and objects with many members (hundreds of thousands, as a hostile body may
  // hold) follow the same rule, and a many-member object is read in one pass.
  for (std::size_t n : {std::size_t{3}, std::size_t{200000}}) {
    std::string text = "{";
    // With n = 3 the text holds k0, k1, k2, then k1 and k0 again. The result must have three
    // members in the order k0, k1, k2, with the later values in the first two, so k2 is still last
    // although two repeats came after it.
    for (std::size_t i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += R"("k1":{"x":[1]},"k0":"last"})";
    const Json doc = json::parse(text);
    ASSERT_EQ(doc.size(), n) << n;
    auto it = doc.begin();
    EXPECT_EQ(it.key(), "k0");
    EXPECT_EQ(*it, "last");
    ++it;
    EXPECT_EQ(it.key(), "k1");
    EXPECT_EQ(*it, Json::parse(R"({"x":[1]})"));
    EXPECT_EQ(std::prev(doc.end()).key(), "k" + std::to_string(n - 1));
  }
}

TEST(JsonParse, LargeStringMember) {
  // Four MiB of 'A' behind a 22-character prefix. Comparing sizes is enough to show that a long
  // string is not cut short, and a failure does not print megabytes of text.
  std::string payload = "data:image/png;base64," + std::string(4 << 20, 'A');
  const Json doc = json::parse(R"({"image":")" + payload + R"("})");
  EXPECT_EQ(doc["image"].get_ref<const std::string&>().size(), payload.size());
}

TEST(JsonSameValue, KeyOrderAndNumberKinds) {
  const auto same = [](const char* a, const char* b) { return json::same_value(json::parse(a), json::parse(b)); };
  EXPECT_TRUE(same(R"({"a": 1, "b": [1, {"c": 2, "d": 3}]})", R"({"b": [1.0, {"d": 3, "c": 2}], "a": 1})"));
  EXPECT_FALSE(same(R"({"a": 1, "b": 2})", R"({"a": 1, "c": 2})"));
  EXPECT_FALSE(same(R"({"a": 1})", R"({"a": 1, "b": 2})"));
  EXPECT_FALSE(same("[1, 2]", "[2, 1]"));
  EXPECT_FALSE(same("true", "1"));
  EXPECT_FALSE(same("null", "0"));
  EXPECT_FALSE(same(R"("1")", "1"));
  // Integers and doubles compare exactly, never through a rounded double.
  EXPECT_TRUE(json::same_value(Json(std::uint64_t{5}), Json(std::int64_t{5})));
  // Converting -1 to unsigned would give exactly this maximum, so the signs have to be looked at
  // before the values.
  EXPECT_FALSE(json::same_value(Json(std::int64_t{-1}), Json(std::numeric_limits<std::uint64_t>::max())));
  // 2^53 + 1 has no double of its own and would round to 2^53, making the two look equal.
  EXPECT_FALSE(json::same_value(Json(std::int64_t{(1LL << 53) + 1}), Json(double(1LL << 53))));
  EXPECT_TRUE(json::same_value(Json(std::int64_t{1LL << 53}), Json(double(1LL << 53))));
  // The largest int64 is 2^63 - 1, which rounds up to 2^63 as a double. The two differ by one,
  // while the unsigned 2^63 on the next line is an exact match.
  EXPECT_FALSE(json::same_value(Json(std::numeric_limits<std::int64_t>::max()), Json(9223372036854775808.0)));
  EXPECT_TRUE(json::same_value(Json(std::uint64_t{1} << 63), Json(9223372036854775808.0)));
  EXPECT_FALSE(json::same_value(Json(std::int64_t{1}), Json(1.5)));
}

// Room for members keeps what the object holds where it is (a picture's text is not copied as the
// record grows), in its order; values that are no object, or objects with room, are left alone.
TEST(JsonObjects, RoomForMembersMovesNoValue) {
  Json record = {{"type", "b64"}, {"value", std::string(1 << 16, 'Q')}, {"n", 1}};
  // The address is taken before any room is made. The string is 65536 characters long, too long to
  // be stored inside the string object, so a copy would show up as a different address.
  const char* text = record["value"].get_ref<const std::string&>().data();
  json::reserve_members(record, 7);
  for (int i = 0; i < 7; ++i) record["k" + std::to_string(i)] = i;
  EXPECT_EQ(record["value"].get_ref<const std::string&>().data(), text);
  // The first 20 characters run up to the end of the name "value", which shows that the old
  // members still come first and in their old order.
  EXPECT_EQ(json::dump_compact(record).substr(0, 20), R"({"type":"b64","value)");
  EXPECT_EQ(record.size(), 10u);
  EXPECT_EQ(record["n"], 1);
  Json list = Json::array({1});
  // Asking for room in an array must do nothing: it neither throws nor turns the array into an
  // object.
  json::reserve_members(list, 3);
  EXPECT_EQ(list, Json::array({1}));
}

}  // namespace
}  // namespace morvat
