/*
 * Checks redact_secrets in two ways: against fixed examples with their expected masked text, and
 * against a plain reference that runs the patterns one after another over thousands of generated
 * texts. The examples also cover the length limit with its note and the call that takes a pointer
 * to a JSON value. A changed masking rule has to be changed in the reference too, or the last test
 * fails.
 */
#include "core/redact.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/regex.hpp"
#include "core/text.hpp"

namespace morvat::redact {
namespace {

TEST(RedactSecrets, MasksEachKindOfSecret) {
  const std::string key40(40, 'k');
  const std::string b64_5000(5000, 'A');
  struct Case {
    std::string in, out;
  };
  // The key rule takes in the quotes around the separator, so a JSON pair comes out as "api_key:
  // ***" with only its outer quotes left. The upper-case PNG row misses the data URL rule, which
  // is case-sensitive, and is caught by the rule for runs of 200 or more base64 characters.
  const Case cases[] = {
      {"Authorization: Bearer " + key40, "Authorization: Bearer ***"},
      {"bearer abc1234", "bearer abc1234"},  // 7 characters stay readable
      {"BeArEr abc12345", "BeArEr ***"},
      {"TOKEN=abc123def456", "TOKEN: ***"},
      {R"({"api_key": "abcdefghijklmnopqrstuvwxyz1234"})", R"({"api_key: ***"})"},
      // A name with a prefix counts, and a value holding + / = is masked whole.
      {"access_token=abcdefgh", "access_token: ***"},
      {"x-api-key: Zm5o+GrLb/XcT9==", "x-api-key: ***"},
      {"Bearer abc+def/ghi=", "Bearer ***"},
      {R"("client_secret":"s3cr3t-value")", R"("client_secret: ***")"},
      {"password = hunter2hunter2", "password: ***"},
      // URLs lose user-info, query and fragment.
      {"GET https://user:pw@api.example.com/v1/x?key=abcdef#f done",
       "GET https://api.example.com/v1/x done"},
      {"see http://h:8080/p", "see http://h:8080/p"},
      {"data:image/png;base64," + b64_5000, "data:image/<redacted>;base64,<redacted>"},
      {"data:image/PNG;base64," + b64_5000, "data:image/PNG;base64,<redacted-base64>"},
      {"a " + std::string(199, 'x') + " b", "a " + std::string(199, 'x') + " b"},
      {"a " + std::string(200, 'x') + " b", "a <redacted-base64> b"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_secrets(c.in, 100000), c.out) << c.in.substr(0, 60);
}

TEST(RedactSecrets, CutsAtTheLimitInCodePointsWithANote) {
  std::string words;
  for (int i = 0; i < 300; ++i) words += "word ";  // 1500 characters, nothing to mask
  EXPECT_EQ(redact_secrets(words, 1500), words);
  EXPECT_EQ(redact_secrets(words + "x", 1500), words + "...<truncated 1 chars>");
  // Each of these characters takes three bytes, so a limit counted in bytes would cut inside the
  // first one.
  EXPECT_EQ(redact_secrets("中文字符", 2), "中文...<truncated 2 chars>");
  EXPECT_EQ(redact_secrets("abc", 0), "...<truncated 3 chars>");
  EXPECT_EQ(redact_secrets(std::string("\xff") + "x", 10), "\xEF\xBF\xBDx");
}

TEST(RedactSecrets, ValuesGiveTheirTextFormAndEmptyValuesNothing) {
  const Json number = 42, null = nullptr, no = false, text = "token=abcdefgh1";
  EXPECT_EQ(redact_secrets(&number), "42");
  EXPECT_EQ(redact_secrets(&null), "");
  EXPECT_EQ(redact_secrets(&no), "");
  EXPECT_EQ(redact_secrets(nullptr), "");
  EXPECT_EQ(redact_secrets(&text), "token: ***");
}

// The masking looks only at the stretches where a match can lie; over texts made of the
// fragments that matter it must agree with running every pattern over the whole text.
TEST(RedactSecrets, AgreesWithThePatternsRunOverTheWholeText) {
  // The order matters: URLs lose their query before the key rule could match inside it, and data
  // URLs get their own marker before the long base64 rule could take the payload.
  const auto whole_text = [](std::string s) {
    const auto strip = [](const Regex::Match& m) {
      const std::string_view url = m.group();
      const std::size_t start = url.find("://") + 3;
      std::size_t end = url.find_first_of("?#", start);
      if (end == std::string_view::npos) end = url.size();
      std::size_t authority_end = std::min(url.find('/', start), end);
      const std::size_t at = url.substr(start, authority_end - start).rfind('@');
      const std::size_t host = at == std::string_view::npos ? start : start + at + 1;
      return std::string(url.substr(0, start)) + std::string(url.substr(host, end - host));
    };
    s = Regex(R"(\b[A-Za-z][A-Za-z0-9+.\-]*://[^\s"'<>\\`]+)").replace(s, strip);
    s = Regex(R"(\b(bearer)\s+[A-Za-z0-9._\-+/=]{8,})", Regex::IgnoreCase).replace(s, "\\1 ***");
    s = Regex(R"re(\b([a-z0-9_-]*?(?:api[_-]?key|apikey|authorization|token|secret|password))"?\s*[:=]\s*"?[A-Za-z0-9._\-+/=]{8,})re",
              Regex::IgnoreCase)
            .replace(s, "\\1: ***");
    s = Regex("data:image/[a-z0-9.+-]+;base64,[A-Za-z0-9+/=]+").replace(s, "data:image/<redacted>;base64,<redacted>");
    return Regex(R"(\b[A-Za-z0-9+/]{200,}={0,2}\b)").replace(s, "<redacted-base64>");
  };
  // Pieces that complete, break or nearly form a match. The runs of 120 and 90 are each too short
  // for the 200-character rule but reach it when joined, and "monkey" ends in "key" without being
  // a secret's name.
  const std::vector<std::string> pieces = {
      "token", "TOKEN", "api_key", "x-api-key", "Secret", "password", "authorization", "monkey",
      "=", ":", " ", "\"", "\u3000", "é", "中", "_", "-", "+", "/", ".", "?k=v", "#f", "@",
      "https://", "u:p@host", "ftp://h", "Bearer ", "abcdefgh", "12345678", "==",
      "data:image/png;base64,QUJD", std::string(120, 'A'), std::string(90, 'b'), "\n", "'", "<"};
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 random(41);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int n = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < n; ++i) text += pieces[random() % pieces.size()];
    // At most 12 pieces of up to 120 characters stay far below this limit, so no cut can hide or
    // cause a difference.
    EXPECT_EQ(redact_secrets(text, 1'000'000), whole_text(text)) << text;
  }
}

}  // namespace
}  // namespace morvat::redact
