// json::parse reads most texts on a fast path and leaves the rest to the exact parser; both must
// give one behaviour. Each text here is read by json::parse and by the exact parser alone, and the
// two outcomes (the document with every number's kind and every key's place, or the error's text
// and position) must be the same.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/json_paths.hpp"

namespace morvat {
namespace {

// The kinds of every value in document order (dump alone does not tell 1 from 1u), floats with
// every bit (NaN and infinities included).
void kinds(const Json& v, std::string& out) {
  out.push_back(static_cast<char>('a' + static_cast<int>(v.type())));
  if (v.is_number_float()) {
    char bits[64];
    std::snprintf(bits, sizeof bits, "%a", v.get<double>());
    out += bits;
  }
  if (v.is_structured()) {
    for (const auto& item : v) kinds(item, out);
  }
}

using Outcome = std::variant<std::string, std::string>;  // document / error

Outcome outcome(const std::string& text, const json::ParseOptions& options, bool exact) {
  try {
    const Json doc = exact ? json::parse_exact(text, options) : json::parse(text, options);
    std::string shape;
    kinds(doc, shape);
    return Outcome(std::in_place_index<0>, doc.dump() + "\n" + shape);
  } catch (const json::ParseError& e) {
    return Outcome(std::in_place_index<1>, std::to_string(e.position) + ": " + e.what());
  }
}

// Both paths agree; returns whether the fast path took the text itself.
bool expect_one_behaviour(const std::string& text, const json::ParseOptions& options = {}) {
  const Outcome mixed = outcome(text, options, false);
  const Outcome exact = outcome(text, options, true);
  EXPECT_EQ(mixed.index(), exact.index()) << text;
  EXPECT_EQ(mixed.index() == 0 ? std::get<0>(mixed) : std::get<1>(mixed),
            exact.index() == 0 ? std::get<0>(exact) : std::get<1>(exact))
      << text;
  try {
    return json::parse_fast(text, options).has_value();
  } catch (const json::ParseError&) {
    return false;
  }
}

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(MORVAT_SOURCE_DIR) + "/tests/unit/three_d/golden/" + name);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST(JsonParsePaths, FixturesTakeTheFastPathAndReadTheSame) {
  for (const char* name : {"chair_in.json", "chair_out.json", "sofa_in.json", "sofa_out.json",
                           "table_in.json", "table_out.json"}) {
    const std::string text = read_fixture(name);
    ASSERT_FALSE(text.empty()) << name;
    EXPECT_TRUE(expect_one_behaviour(text)) << name;
  }
}

// Each case: the text, and whether the fast path may keep it (false: it must leave it).
TEST(JsonParsePaths, EdgeCasesReadTheSame) {
  const struct {
    std::string text;
    bool fast;
  } cases[] = {
      {"0", true},
      {"-0", false},
      {"[-0, 0, -0.0, -0e1, 0.0]", false},
      {R"(["-0", "a-0", 0])", true},
      {"-0.5", true},
      {"9223372036854775807", true},
      {"9223372036854775808", true},
      {"18446744073709551615", true},
      {"18446744073709551616", false},
      {"-9223372036854775808", true},
      {"-9223372036854775809", false},
      {"123456789012345678901234567890", false},
      {"1e308", true},
      {"1.7976931348623157e308", true},
      {"1e309", false},
      {"-1e309", false},
      {"1e-400", true},
      {"-1e-400", true},
      {"5e-324", true},
      {"0.1", true},
      {"1E+2", true},
      {"1.0", true},
      {"123456789012345678901234.5", true},
      {"1.00000000000000011102230246251565404236316680908203125", true},
      {R"("\u00e9\ud83d\ude00\u4e2d\n\t\"\\\/\b\f\r\u0000")", true},
      {"\"中文 \xF0\x9F\x98\x80 ok\"", true},
      {R"("\ud800")", false},
      {R"("\udc00")", false},
      {R"("\ud800\u0041")", false},
      {R"("\ud800x")", false},
      {"\"a\xff\"", false},
      {"\"\xC0\xAF\"", false},
      {"\"\xED\xA0\x80\"", false},
      {"\"a\x01\"", false},
      {"\"a\x7f\"", true},
      {R"({"a":1,"b":2,"a":3})", true},
      {R"({"a":{"x":1},"a":[2]})", true},
      {" \t\r\n[ ] ", true},
      {"{}", true},
      {"[1,]", false},
      {"[1] [2]", false},
      {"\xEF\xBB\xBF{\"a\":1}", true},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", false},
      {"truex", false},
      {"[tru]", false},
      {"nul", false},
      {"NaN", false},
      {"[01]", false},
      {"", false},
      {R"({"a" 1})", false},
      {"\"abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(expect_one_behaviour(c.text), c.fast) << c.text;
}

TEST(JsonParsePaths, OptionsReadTheSame) {
  const std::string bom = "\xEF\xBB\xBF";
  for (const std::string& text : {bom + "[1]", std::string("[[[1]]]"), std::string("[[[[1]]]]"),
                                  std::string(R"({"a": NaN, "b": [-Infinity]})")}) {
    expect_one_behaviour(text, {.reject_bom = true, .max_depth = 3, .allow_non_finite = true});
    expect_one_behaviour(text, {.reject_bom = false, .max_depth = 3, .allow_non_finite = false});
  }
  // Deeper than the fast parser's own limit: left to the exact one, which refuses it the same way.
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  EXPECT_FALSE(expect_one_behaviour(deep, {.max_depth = 4000}));
}

// Unread members hold null in their place; the same names deeper down, and texts the fast path
// leaves to the exact parser (here a big integer or an error inside an unread member), read alike.
TEST(JsonParsePaths, UnreadMembersHoldNullInTheirPlace) {
  static constexpr std::string_view kUnread[] = {"nodes", "logs"};
  const json::ParseOptions options{.unread_members = kUnread};
  const std::string texts[] = {
      R"({"id": "a", "nodes": [{"nodes": [1]}], "x": {"logs": 2}, "logs": "t", "nodes": {"k": 1}})",
      R"({"nodes": [123456789012345678901234567890], "n": 1})",
      R"({"nodes": [1,], "n": 1})",
      R"([{"nodes": 1}])",
  };
  for (const std::string& text : texts) expect_one_behaviour(text, options);
  EXPECT_EQ(json::parse(texts[0], options).dump(), R"({"id":"a","nodes":null,"x":{"logs":2},"logs":null})");
  EXPECT_EQ(json::parse(texts[3], options).dump(), R"([{"nodes":1}])");
  EXPECT_THROW(json::parse(texts[2], options), json::ParseError);  // unread is still checked
}

// A view reads a text as json::parse does: the same document built from it (every number's kind
// included) and the same errors, on the fast path and where the text is left to the exact parser
// (a possible "-0", a big integer, NaN when allowed); members, elements and texts as the document
// holds them, a repeated key's later value among them.
TEST(JsonParsePaths, ViewsReadAsParseReads) {
  const std::string bom = "\xEF\xBB\xBF";
  const struct {
    std::string text;
    json::ParseOptions options;
    std::string seen;  // what the view showed of "id", of each element of "m" and of a text
  } cases[] = {
      {R"({"id": "a", "m": [{"r": "user", "c": "好"}, 7, {"r": "system"}], "t": 1.5, "id": "b"})", {},
       R"(id="b";user,-,system,)"},
      {R"({"n": -0, "u": 0, "f": -0.0})", {}, ""},
      {R"({"big": 123456789012345678901234567890, "m": [1]})", {}, "-,"},
      {R"({"x": NaN, "m": [{}]})", {.allow_non_finite = true}, "{},"},
      {R"({"x": NaN})", {}, ""},
      {R"([[[1]]])", {.max_depth = 2}, ""},
      {R"({"m": [1,]})", {}, ""},
      {bom + R"({"id": 1})", {}, "id=1;"},
      {bom + R"({"id": 1})", {.reject_bom = true}, ""},
      {R"("text")", {}, "text"},
  };
  for (const auto& c : cases) {
    const Outcome parsed = outcome(c.text, c.options, false);
    Outcome viewed;
    std::string seen;
    try {
      json::read_view(c.text, c.options, [&](const json::View& top) {
        const Json doc = top.build();
        std::string shape;
        kinds(doc, shape);
        viewed = Outcome(std::in_place_index<0>, doc.dump() + "\n" + shape);
        if (const auto id = top.member("id")) seen += "id=" + id->build().dump() + ";";
        if (const auto m = top.member("m")) {
          m->each_element([&](const json::View& e) {
            const auto r = e.member("r");
            seen += r && r->is_string() ? std::string(r->text()) : std::string(e.is_object() ? "{}" : "-");
            seen += ",";
          });
        }
        if (top.is_string()) seen += top.text();
      });
    } catch (const json::ParseError& e) {
      viewed = Outcome(std::in_place_index<1>, std::to_string(e.position) + ": " + e.what());
    }
    EXPECT_TRUE(viewed == parsed) << c.text.substr(0, 60);
    EXPECT_EQ(seen, c.seen) << c.text.substr(0, 60);
  }
}

// Random documents (nesting, escapes, surrogates, CJK, numbers at every boundary, repeated keys),
// then the same documents broken at random places by cuts and stray bytes.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    value(out, 0);
    return out;
  }

  std::string broken(std::string text) {
    if (text.empty()) return text;
    static const std::string kStray[] = {"\xff", "\x80", "\xC3", "\xE4\xB8", "\x01", "\"", "\\", ",", "]",
                                         "}", "{", ":", "-", "0", " ", "\xEF\xBB\xBF"};
    const std::size_t at = pick(text.size());
    switch (pick(3)) {
      case 0: return text.substr(0, at);
      case 1: return text.erase(at, 1);
      default: return text.insert(at, kStray[pick(std::size(kStray))]);
    }
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  void ws(std::string& out) {
    static const char* const kWs[] = {"", "", "", " ", "\n  ", "\t", "\r\n"};
    out += kWs[pick(std::size(kWs))];
  }

  void string(std::string& out) {
    static const char* const kPieces[] = {
        "a", "key", "x y", "中文", "名字", "\xF0\x9F\x98\x80", "é", "\\n", "\\\"", "\\\\", "\\/", "\\t",
        "\\b\\f\\r", "\\u0000", "\\u001f", "\\u00e9", "\\u4e2d", "\\ud83d\\ude00", "\\uD834\\uDD1E",
        "\\uFFFF", "\x7f", "[", "{", "-0", "1e5", "data:image/png;base64,iVBORw0KGgo="};
    out.push_back('"');
    for (std::size_t n = pick(5); n > 0; --n) out += kPieces[pick(std::size(kPieces))];
    out.push_back('"');
  }

  void number(std::string& out) {
    static const char* const kNumbers[] = {
        "0", "-0", "1", "-1", "42", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
        "-9223372036854775809", "18446744073709551615", "18446744073709551616",
        "-123456789012345678901234567890", "0.5", "-0.0", "1.0", "1e2", "1E-2", "1.5e+10", "2.5e-308",
        "5e-324", "1e-400", "1.7976931348623157e308", "1e309", "3.141592653589793238462643", "0.1",
        "-0e0", "100000000000000000000000.0"};
    out += kNumbers[pick(std::size(kNumbers))];
  }

  void value(std::string& out, int depth) {
    const std::size_t kind = depth >= 6 ? 2 + pick(5) : pick(7);
    switch (kind) {
      case 0: {
        out.push_back('[');
        for (std::size_t n = pick(5), i = 0; i < n; ++i) {
          if (i > 0) out.push_back(',');
          ws(out);
          value(out, depth + 1);
          ws(out);
        }
        out.push_back(']');
        return;
      }
      case 1: {
        out.push_back('{');
        // A few short keys, so repeated keys are common.
        for (std::size_t n = pick(6), i = 0; i < n; ++i) {
          if (i > 0) out.push_back(',');
          ws(out);
          out += "\"k" + std::to_string(pick(4)) + "\"";
          ws(out);
          out.push_back(':');
          ws(out);
          value(out, depth + 1);
        }
        ws(out);
        out.push_back('}');
        return;
      }
      case 2:
      case 3: return string(out);
      case 4:
      case 5: return number(out);
      default: {
        static const char* const kLiterals[] = {"true", "false", "null"};
        out += kLiterals[pick(3)];
      }
    }
  }

  std::mt19937 rng_;
};

TEST(JsonParsePaths, GeneratedDocumentsReadTheSame) {
  Generator gen(20261217);
  std::size_t fast = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string doc = gen.document();
    fast += expect_one_behaviour(doc) ? 1 : 0;
    expect_one_behaviour(gen.broken(doc));
    if (HasFailure()) return;
  }
  // Most whole documents are the fast path's own (the rest hold big integers, 1e309 or -0).
  EXPECT_GT(fast, 1000u);
}

TEST(JsonParsePaths, PaddedBufferReadsInPlace) {
  const std::string text = R"({"image": "data:image/png;base64,AAAA", "n": [1, -2, 3.5]})";
  std::string buffer = text + std::string(json::kParsePadding, 'x');
  const std::string_view view(buffer.data(), text.size());
  EXPECT_EQ(json::dump_compact(json::parse_padded(view)), json::dump_compact(json::parse(text)));
  // An invalid text in a padded buffer gets the same error as anywhere else.
  buffer = "[1,]" + std::string(json::kParsePadding, ']');
  try {
    json::parse_padded(std::string_view(buffer.data(), 4));
    ADD_FAILURE() << "accepted";
  } catch (const json::ParseError& e) {
    EXPECT_EQ(e.position, 3u);
    EXPECT_STREQ(e.what(), "Expecting value");
  }
}

// A text handed over whole reads exactly as json::parse reads it; where one plain string makes up
// most of it, that string is the text's own buffer (no copy of the picture an answer carries).
TEST(JsonParsePaths, HandedOverTextReadsTheSameAndKeepsItsBuffer) {
  const std::string big(1 << 20, 'A'), half(600 << 10, 'B');
  const std::string bom = "\xEF\xBB\xBF";
  static constexpr std::string_view kUnread[] = {"image"};
  const struct {
    std::string text;
    json::ParseOptions options;
    bool taken;  // the big string holds the text's buffer
  } cases[] = {
      {R"({"created": 1, "data": [{"b64_json": ")" + big + R"("}], "n": -0.5})", {}, true},
      {"\"" + big + "\"", {}, true},
      {R"({"a": "x\"y\\", "v": ")" + big + R"(", "b": "\u00e9"})", {}, true},
      {bom + R"({"v": ")" + big + R"("})", {}, true},
      {bom + R"({"v": ")" + big + R"("})", {.reject_bom = true}, false},
      {R"({")" + big + R"(": 1})", {}, false},                        // a key is never taken
      {R"({"v": ")" + big + R"(\/"})", {}, false},                    // escapes: read the usual way
      {R"({"v": ")" + big + "\x01" + R"("})", {}, false},              // a control character
      {R"({"v": ")" + big + "\xC3" + R"("})", {}, false},              // invalid UTF-8
      {R"({"v": ")" + big + R"(",})", {}, false},                      // an error after it
      {R"({"v": ")" + big, {}, false},                                 // never closed
      {R"({"v": ")" + big + R"(", "v": 2})", {}, false},               // replaced by a repeated key
      {R"({"image": ")" + big + R"(", "n": 1})", {.unread_members = kUnread}, false},
      {R"([[[")" + big + R"("]]])", {.max_depth = 2}, false},
      {R"({"a": ")" + half + R"(", "b": ")" + half + R"("})", {}, false},  // none makes up half the text
  };
  for (const auto& c : cases) {
    const Outcome usual = outcome(c.text, c.options, false);
    std::string handed = c.text;
    const char* buffer = handed.data();
    Outcome owned;
    Json doc;
    try {
      doc = json::parse_owned(std::move(handed), c.options);
      std::string shape;
      kinds(doc, shape);
      owned = Outcome(std::in_place_index<0>, doc.dump() + "\n" + shape);
    } catch (const json::ParseError& e) {
      owned = Outcome(std::in_place_index<1>, std::to_string(e.position) + ": " + e.what());
    }
    const std::string head = c.text.substr(0, 40);
    ASSERT_EQ(owned.index(), usual.index()) << head;
    EXPECT_TRUE(owned == usual) << head;
    bool holds_buffer = false;
    auto look = [&](auto&& self, const Json& v) -> void {
      if (v.is_string() && v.get_ref<const std::string&>().data() == buffer) holds_buffer = true;
      if (v.is_structured()) {
        for (const Json& item : v) self(self, item);
      }
    };
    look(look, doc);
    EXPECT_EQ(holds_buffer, c.taken) << head;
  }
}

}  // namespace
}  // namespace morvat
