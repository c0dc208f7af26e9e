#include "core/scrubber.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace morvat::keys {
namespace {

const std::string kBullets = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

TEST(Scrubber, MasksEachSentFormAndNothingElse) {
  const std::string key = "sk-live-0123456789abcd";
  struct Case {
    const char* name;
    Scrubber scrubber;
    std::string in, out;
  };
  const Case cases[] = {
      {"bearer echo", Scrubber().add_authorization("Bearer " + key),
       "Incorrect API key provided: Bearer " + key + ".", "Incorrect API key provided: " + kBullets + "abcd."},
      {"bare token of a bearer value", Scrubber().add_authorization("Bearer " + key), "key " + key,
       "key " + kBullets + "abcd"},
      {"typed with its scheme word", Scrubber().add("  Bearer " + key + " "), "got " + key + "!",
       "got " + kBullets + "abcd!"},
      {"any scheme word of a header", Scrubber().add_authorization("Token " + key), "Token " + key,
       kBullets + "abcd"},
      {"every occurrence", Scrubber().add(key), key + key, kBullets + "abcd" + kBullets + "abcd"},
      {"seven characters stay", Scrubber().add("abc1234"), "the abc1234 word", "the abc1234 word"},
      {"also with their scheme word", Scrubber().add_authorization("Bearer abc1234"), "got Bearer abc1234",
       "got Bearer abc1234"},
      {"eight are masked", Scrubber().add("abcd1234"), "the abcd1234 word", "the " + kBullets + "1234 word"},
      {"several keys", Scrubber().add("first-key-1111").add("second-key-2222"),
       "first-key-1111 and second-key-2222", kBullets + "1111 and " + kBullets + "2222"},
      {"JSON-escaped echo", Scrubber().add("ab/cd\"ef-9999"), R"({"m":"ab\/cd\"ef-9999","n":"ab/cd\"ef-9999"})",
       R"({"m":")" + kBullets + R"(9999","n":")" + kBullets + R"(9999"})"},
      {"nothing sent", Scrubber().add(""), "Bearer " + key, "Bearer " + key},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.scrubber.scrub(c.in), c.out) << c.name;
  }
}

// A key an answer writes back in JSON may have any of its characters escaped, in any case of hex
// digits, or escaped again where that JSON sits in a string of another.
TEST(Scrubber, MasksAKeyInEverySpellingJsonAllows) {
  const std::string key = "sk-live/0123456789\"abcd";
  const Scrubber s = Scrubber().add(key);
  const std::string masked = kBullets + "abcd";
  const std::string spellings[] = {
      R"(sk\u002dlive\/0123456789\"abcd)",
      R"(sk\u002Dlive/0123456789\u0022abcd)",
      R"(\u0073k-live\u002f0123456789\"abc\u0064)",
      R"(\u0073\u006b\u002d\u006c\u0069\u0076\u0065\u002f\u0030\u0031\u0032\u0033\u0034\u0035\u0036\u0037\u0038\u0039\u0022\u0061\u0062\u0063\u0064)",
      R"(sk\\u002dlive\\/0123456789\\\"abcd)",  // inside a string of another JSON
  };
  for (const std::string& spelled : spellings) {
    EXPECT_EQ(s.scrub("got " + spelled + " back"), "got " + masked + " back") << spelled;
    EXPECT_EQ(s.quote(std::string(290, 'a') + spelled + "tail", 300), std::string(290, 'a') + masked.substr(0, 3 * 8) + "ab")
        << spelled;
  }
  // Characters past the Basic Multilingual Plane as their two escapes; a backslash as its own.
  const Scrubber wide = Scrubber().add("key-\U0001F511-\\-0000");
  EXPECT_EQ(wide.scrub(R"(x key-\ud83d\uDD11-\\-0000)"), "x " + kBullets + "0000");
  // Near misses stay as they are.
  for (const std::string near : {R"(sk\u002elive/0123456789"abcd)", R"(sk\u02dlive/0123456789"abcd)", R"(sk\ulive)"}) {
    EXPECT_EQ(s.scrub(near), near);
  }
}

TEST(Scrubber, MasksJsonValuesAndNamesAndLeavesTheRest) {
  const Scrubber s = Scrubber().add("key-0123456789");
  const Json in = json::parse(R"({"error": {"message": "bad key-0123456789", "code": 401, "ok": false},
                                  "key-0123456789": ["x key-0123456789", 1.5, null]})");
  const Json out = s.scrub_json(in);
  EXPECT_EQ(out["error"]["message"], "bad " + kBullets + "6789");
  EXPECT_EQ(out["error"]["code"], 401);
  EXPECT_EQ(out["error"]["ok"], false);
  ASSERT_TRUE(out.contains(kBullets + "6789"));
  EXPECT_EQ(out[kBullets + "6789"], json::parse(R"(["x )" + kBullets + R"(6789", 1.5, null])"));
  EXPECT_EQ(json::dump(in).find(kBullets), std::string::npos) << "the input is left as it was";
}

TEST(Scrubber, QuotesCutAfterMaskingAndRewordsOnlyErrorsThatHoldAKey) {
  const Scrubber s = Scrubber().add("key-0123456789");
  // Cut first, the end of a key would show; masked first, nothing of it does.
  EXPECT_EQ(s.quote("x key-0123456789 tail", 7), "x " + kBullets.substr(0, 3 * 5));
  // A long text is masked in the head it quotes as if it were masked whole: keys about the cut,
  // keys in a row, text after them.
  const std::string key = "key-0123456789";
  const std::string texts[] = {std::string(295, 'a') + key + std::string(10'000, 'b'),
                               std::string(299, 'a') + key + "tail",
                               [&] { std::string t; for (int i = 0; i < 40; ++i) t += key; return t + std::string(9'000, 'c'); }(),
                               std::string(100'000, 'd')};
  for (const std::string& t : texts) {
    EXPECT_EQ(s.quote(t, 300), text::cp_cut(s.scrub(t), 300)) << t.substr(0, 40);
  }
  const Error plain(401, "no key here", {{"x-h", "1"}});
  EXPECT_FALSE(s.scrubbed(plain).has_value());
  const auto masked = s.scrubbed(Error(401, Json{{"detail", "bad key-0123456789"}}, {{"x-h", "1"}}));
  ASSERT_TRUE(masked.has_value());
  EXPECT_EQ(masked->status(), 401);
  EXPECT_EQ(masked->detail()["detail"], "bad " + kBullets + "6789");
  EXPECT_EQ(masked->headers().size(), 1u);
}

}  // namespace
}  // namespace morvat::keys
