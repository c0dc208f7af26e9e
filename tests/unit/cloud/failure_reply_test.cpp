/*
 * Checks how a failed cloud response is turned into the reply for the client and into log records.
 * A body that is a JSON object keeps its members and gains the missing fields; any other body is
 * replaced by a fixed answer chosen by path and status. The helper answer runs the conversion and
 * parses the result, while LogCapture collects what was logged. Tests pick records by position,
 * relying on the classification record being written just before the one with the error detail.
 */
#include "cloud/failure_reply.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"

namespace morvat::cloud {
namespace {

struct Reply {
  int status;
  Json body;
};

// Parsing throws on a reply that is not JSON, so every call through here also checks that.
Reply answer(test::LogCapture& c, const std::string& path, int status, const std::string& body) {
  const http::Response r = commercial_proxy_failure_reply(path, status, body, c.log);
  return {r.status, json::parse(r.body)};
}

// The answered status and the failure class are settled separately. 502, 404 and 500 are answered
// as 503 while 429 and 400 stay, yet the class follows the original status: 404 gives
// LOCAL_CODE_ERROR, not UPSTREAM_5XX. "[1, 2]" is valid JSON but no object, so it is handled like
// the HTML bodies.
TEST(CloudFailureReply, BodiesWithoutAnObjectGetTheFixedAnswer) {
  const struct {
    const char* path;
    int status;
    std::string body;
    int answered;
    const char* code;
    const char* failure_class;
    bool eligible;
  } cases[] = {
      {"client/generate", 502, "<html>Bad gateway</html>", 503, "VRTN_UNAVAILABLE", "UPSTREAM_5XX", true},
      {"client/generate", 404, "<html>nope</html>", 503, "VRTN_UNAVAILABLE", "LOCAL_CODE_ERROR", false},
      {"client/generate", 429, "slow down", 429, "VRTN_UNAVAILABLE", "PROVIDER_RATE_LIMITED", true},
      {"client/generate", 400, "[1, 2]", 400, "VRTN_UNAVAILABLE", "PAYLOAD_INVALID", false},
      {"auth/login", 500, "", 503, "ACCOUNT_SERVICE_UNAVAILABLE", "UPSTREAM_5XX", true},
  };
  for (const auto& c : cases) {
    // A new log for each case keeps its two records at positions 0 and 1.
    test::LogCapture log;
    const Reply r = answer(log, c.path, c.status, c.body);
    EXPECT_EQ(r.status, c.answered) << c.body;
    EXPECT_EQ(r.body, (Json{{"error_code", c.code}, {"code", c.code}, {"failure_class", c.failure_class},
                            {"failover_eligible", c.eligible}, {"fallback_used", false},
                            {"fallback_hops", 0}, {"fallback_reason", c.failure_class},
                            {"request_id", ""}, {"message", "商业账户服务暂不可用，请稍后重试。"},
                            {"error", "商业账户服务暂不可用，请稍后重试。"}}));
    const auto records = log.records();
    // ASSERT rather than EXPECT, because the lines below index both records.
    ASSERT_EQ(log.events(), (std::vector<std::string>{"FAILURE_CLASSIFIED", "UPSTREAM_NON_JSON_ERROR"}));
    // The provider status is read from the body, not from the response, so it is 0 here even for a
    // 502. The missing request id is null in the log but empty text in the reply.
    EXPECT_EQ(records[0]["provider_http_status"], 0);
    EXPECT_EQ(records[0]["request_id"], nullptr);
    EXPECT_EQ(records[1]["cloud_error_code"], c.code);
  }

  // 413 has a code and message of its own and keeps its status, with or without an object in the
  // body.
  test::LogCapture log;
  const Reply big = answer(log, "client/generate", 413, "<html>too big</html>");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body["code"], "PAYLOAD_TOO_LARGE");
  EXPECT_EQ(big.body["message"], "参考素材总体积过大，请减少图片数量或稍后重试。");
  EXPECT_EQ(log.records()[1]["cloud_error_code"], "PAYLOAD_TOO_LARGE");
  EXPECT_EQ(log.records()[1]["cloud_error_detail"], "<html>too big</html>");
  EXPECT_EQ(answer(log, "client/generate", 413, R"({"code":"X"})").status, 413);
  // A body of blanks counts as empty, so its logged detail is null.
  EXPECT_EQ(answer(log, "auth/login", 500, "  ").body["code"], "ACCOUNT_SERVICE_UNAVAILABLE");
  EXPECT_EQ(log.records().back()["cloud_error_detail"], nullptr);
}

TEST(CloudFailureReply, ObjectsKeepTheCloudsMembersAndGainTheMissingFields) {
  test::LogCapture log;
  // The cloud's message stays as sent and the text for the user goes into user_message beside it.
  // Unlike the fixed answer, no error member is added.
  Reply r = answer(log, "client/generate", 402, R"({"code":"CREDIT_EXHAUSTED","message":"no credit"})");
  EXPECT_EQ(r.status, 402);
  EXPECT_EQ(r.body, (Json{{"code", "CREDIT_EXHAUSTED"}, {"message", "no credit"},
                          {"failure_class", "PROVIDER_CREDIT_EXHAUSTED"}, {"failover_eligible", true},
                          {"request_id", ""}, {"provider_http_status", 0},
                          {"user_message", "主云引擎额度不足，正在尝试备用引擎。"},
                          {"fallback_used", false}, {"fallback_hops", 0},
                          {"fallback_reason", "PROVIDER_CREDIT_EXHAUSTED"}}));

  // A class sent by the cloud beats the one that status 500 would give, and fallback_reason
  // follows it. CUSTOM has no text of its own, so the general message is used.
  r = answer(log, "client/generate", 500, R"({"failure_class":"CUSTOM","request_id":"r1","failover_eligible":null})");
  EXPECT_EQ(r.body["failure_class"], "CUSTOM");
  EXPECT_EQ(r.body["failover_eligible"], nullptr);  // the cloud's own value stays
  EXPECT_EQ(r.body["user_message"], "云端请求未完成，请稍后重试。");
  EXPECT_EQ(r.body["fallback_reason"], "CUSTOM");
  EXPECT_EQ(r.body["request_id"], "r1");
  // Each call appends two records, so the one before the last is the latest classification.
  EXPECT_EQ(log.records()[log.records().size() - 2]["request_id"], "r1");

  // The reply copies trace_id and http_status as they came, blanks and text type included. The log
  // gets cleaned values instead: "t1" and the number 503.
  r = answer(log, "client/generate", 503, R"({"trace_id":"  t1 ","http_status":"503","error":{"code":"INNER"}})");
  EXPECT_EQ(r.body["request_id"], "  t1 ");
  EXPECT_EQ(r.body["provider_http_status"], "503");
  const Json classified = log.records()[log.records().size() - 2];
  EXPECT_EQ(classified["request_id"], "t1");
  EXPECT_EQ(classified["provider_http_status"], 503);
  EXPECT_EQ(classified["cloud_error_code"], "INNER");
  // The middle character is a letter, so the text is no number and 0 is logged.
  answer(log, "client/generate", 503, R"({"http_status":"5o3"})");
  EXPECT_EQ(log.records()[log.records().size() - 2]["provider_http_status"], 0);
}

TEST(CloudFailureReply, LoggedDetailsAreMaskedAndCut) {
  test::LogCapture log;
  std::string words;
  // 600 times five characters makes 3000, enough to force the cut checked below.
  for (int i = 0; i < 600; ++i) words += "word ";
  const std::string big =
      R"({"message":"x","password":"hunter2","nested":[{"Api_Key":"k1"}],"note":")" + words + "\"}";
  answer(log, "client/generate", 500, big);
  const Json detail = log.records()[1]["cloud_error_detail"];
  const std::string text = detail.get<std::string>();
  // Masking works at depth and regardless of case: Api_Key sits in an object inside a list.
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("k1"), std::string::npos);
  EXPECT_NE(text.find(R"("password": "***")"), std::string::npos);
  EXPECT_NE(text.find("...<truncated "), std::string::npos);
  // substr yields 600 characters only if the cut text is at least that long, so this is a lower
  // bound on what is kept.
  EXPECT_EQ(text.substr(0, 600).size(), 600u);

  // Text that is not JSON is masked by pattern, which also rewrites "token=" as "token: ".
  answer(log, "client/generate", 502, "<p>token=abcdefghijkl</p>");
  EXPECT_EQ(log.records().back()["cloud_error_detail"], "<p>token: ***</p>");
  // A list gets the fixed answer, but its detail is still parsed and masked by member name, then
  // written out again with a space after the colon.
  answer(log, "client/generate", 502, R"([{"input":"my prompt"}])");
  EXPECT_EQ(log.records().back()["cloud_error_detail"], R"([{"input": "***"}])");
}

}  // namespace
}  // namespace morvat::cloud
