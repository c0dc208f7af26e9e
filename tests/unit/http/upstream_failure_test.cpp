/*
 * Checks how a failed answer from an outside service becomes an Error of this server: which status
 * it gets, and how much of the outside text its detail quotes. Sent keys are registered with a
 * Scrubber, which masks them in the quoted text. The detail is a string by default, or the parsed
 * JSON value when the caller asks for that and the text is short enough.
 */
#include "http/upstream_failure.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "core/text.hpp"

namespace morvat::http {
namespace {

// What the expected texts show in place of a key's hidden part; the key's last four characters
// follow it.
const std::string kBullets = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

std::string repeated(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Error statuses from 400 to 599 pass unchanged through both functions. They differ on 2xx: 204 is
// relayed as 204, but as a failure it becomes 502. Redirects and numbers out of range become 502
// in both.
TEST(UpstreamFailure, StatusesOfOursOnly) {
  const struct {
    int upstream, failure, relayed;
  } rows[] = {{400, 400, 400}, {404, 404, 404}, {429, 429, 429}, {500, 500, 500}, {599, 599, 599},
              {200, 502, 200}, {201, 502, 201}, {204, 502, 204}, {299, 502, 299}, {302, 502, 502},
              {304, 502, 502}, {307, 502, 502}, {399, 502, 502}, {600, 502, 502}, {999, 502, 502},
              {100, 502, 502}, {0, 502, 502},   {-1, 502, 502}};
  for (const auto& row : rows) {
    EXPECT_EQ(upstream_failure_status(row.upstream), row.failure) << row.upstream;
    EXPECT_EQ(relayed_status(row.upstream), row.relayed) << row.upstream;
    EXPECT_EQ(upstream_failure(row.upstream, "x", "", keys::Scrubber()).status(), row.failure) << row.upstream;
  }
}

TEST(UpstreamFailure, QuotesTheHeadOfTheOutsideTextWithItsKeysMasked) {
  const std::string key = "sk-sent-key-0123456789";
  const keys::Scrubber sent = keys::Scrubber().add(key);
  const std::string masked = kBullets + "6789";
  const struct {
    const char* name;
    std::string text;
    // The prefix is not counted in the limit. The key row expects masking before cutting: 290 + 12
    // masked + 10 makes 312 code points, then the cut. Cutting first could split the key, leaving
    // a piece that no longer matches it.
    std::string detail;
  } rows[] = {
      {"short", "bad key " + key, "上游：bad key " + masked},
      {"long", std::string(10'000, 'Q'), "上游：" + std::string(kOutsideQuoteChars, 'Q')},
      {"a key at the cut", std::string(290, 'Q') + key + std::string(5'000, 'Q'),
       "上游：" + text::cp_cut(std::string(290, 'Q') + masked + std::string(10, 'Q'), kOutsideQuoteChars)},
      {"code points, not bytes", repeated("中", 1'000), "上游：" + repeated("中", kOutsideQuoteChars)},
      {"nothing said", "", "上游："},
  };
  for (const auto& row : rows) {
    const Error e = upstream_failure(401, "上游：", row.text, sent);
    EXPECT_EQ(e.status(), 401) << row.name;
    EXPECT_EQ(e.detail(), row.detail) << row.name;
  }
}

TEST(UpstreamFailure, AShortJsonAnswerStaysItsValueWhereAsked) {
  const keys::Scrubber sent = keys::Scrubber().add("ms-sent-key-0000");
  const Error small = upstream_failure(429, "", R"({"errors": {"message": "slow down ms-sent-key-0000"}})", sent,
                                       OutsideDetail::JsonWhenShort);
  EXPECT_EQ(small.status(), 429);
  EXPECT_EQ(small.detail(), json::parse(R"({"errors": {"message": "slow down )" + kBullets + R"(0000"}})"));
  // Valid JSON but too long to stay a value, so the detail falls back to the cut text as a string.
  const std::string big = Json{{"message", std::string(5'000, 'Q')}}.dump();
  const Error cut = upstream_failure(201, "", big, sent, OutsideDetail::JsonWhenShort);
  EXPECT_EQ(cut.status(), 502);
  EXPECT_EQ(cut.detail(), text::cp_cut(big, kOutsideQuoteChars));
  // Short text that does not parse is also quoted as a string.
  EXPECT_EQ(upstream_failure(500, "", "not json", sent, OutsideDetail::JsonWhenShort).detail(), "not json");
}

}  // namespace
}  // namespace morvat::http
