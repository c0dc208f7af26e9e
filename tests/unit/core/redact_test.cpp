#include "core/redact.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace morvat::redact {
namespace {

TEST(RedactSecrets, MasksEachKindOfSecret) {
  const std::string key40(40, 'k');
  const std::string b64_5000(5000, 'A');
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Authorization: Bearer " + key40, "Authorization: Bearer ***"},
      {"bearer abc1234", "bearer abc1234"},  // 7 characters stay readable
      {"BeArEr abc12345", "BeArEr ***"},
      {"TOKEN=abc123def456", "TOKEN: ***"},
      {R"({"api_key": "abcdefghijklmnopqrstuvwxyz1234"})", R"({"api_key: ***"})"},
      // A name with a prefix counts, and a value holding + / = is masked whole.
      {"access_token=abcdefgh", "access_token: ***"},
      {"x-api-key: Zm9v+YmFy/YmF6==", "x-api-key: ***"},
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

}  // namespace
}  // namespace morvat::redact
