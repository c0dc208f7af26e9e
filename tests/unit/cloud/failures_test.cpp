/*
 * Pins down three lookups used when a cloud call fails. One names a transport failure from its
 * kind and message, one reduces status, code, detail and payload to a failure class, and one turns
 * a class into the Chinese text shown to the user. The tests call them directly and share no
 * state, so what matters in the tables is which rule wins when several could apply.
 */
#include "cloud/failures.hpp"

#include <gtest/gtest.h>

namespace morvat::cloud {
namespace {

using http::ClientError;
using T = ClientError::Transport;

TEST(CloudTransportError, CodesByFailureKind) {
  // Kind and address are fixed, so only the transport, the message and the denied flag can change
  // the code. The default message "x" holds no hint of a denial.
  const auto code = [](T transport, const std::string& message = "x", bool denied = false) {
    return classify_cloud_transport_error(
        ClientError(ClientError::Kind::Other, "http://h/", message).with_transport(transport, denied));
  };
  EXPECT_EQ(code(T::ConnectTimeout), "CLOUD_CONNECT_TIMEOUT");
  // The number 10013 counts only for a ConnectError; a timeout keeps its own code.
  EXPECT_EQ(code(T::ConnectTimeout, "10013"), "CLOUD_CONNECT_TIMEOUT");
  EXPECT_EQ(code(T::ReadTimeout), "CLOUD_READ_TIMEOUT");
  EXPECT_EQ(code(T::WriteTimeout), "CLOUD_WRITE_TIMEOUT");
  EXPECT_EQ(code(T::PoolTimeout), "CLOUD_POOL_TIMEOUT");
  EXPECT_EQ(code(T::ProxyError), "CLOUD_PROXY_ERROR");
  EXPECT_EQ(code(T::RemoteProtocolError), "CLOUD_REMOTE_PROTOCOL_ERROR");
  // A plain ConnectError reads as refused. It becomes blocked through the denied flag, through the
  // Windows access error 10013 in the message, or through the word PermissionError, each of which
  // is enough alone.
  EXPECT_EQ(code(T::ConnectError), "CLOUD_CONNECTION_REFUSED");
  EXPECT_EQ(code(T::ConnectError, "", true), "CLOUD_CONNECTION_BLOCKED");
  EXPECT_EQ(code(T::ConnectError, "[WinError 10013] forbidden"), "CLOUD_CONNECTION_BLOCKED");
  EXPECT_EQ(code(T::ConnectError, "PermissionError"), "CLOUD_CONNECTION_BLOCKED");
  // Kinds without a code of their own end in the general one.
  EXPECT_EQ(code(T::ReadError), "CLOUD_UNAVAILABLE");
  EXPECT_EQ(code(T::None), "CLOUD_UNAVAILABLE");
}

// A usable status in the payload beats the argument, so 200 with http_status 402 is a credit
// failure. Zero is skipped, which lets provider_http_status 429 count. " 429 " and 429.7 both read
// as 429, and "abc" falls back to the argument. Telling words go before the status: 500 with a
// detail about the balance is a credit failure, not UPSTREAM_5XX.
TEST(ProviderFailure, ClassesByRuleOrder) {
  const struct {
    // Json, because the status may also be text; "5x" is no number and counts as no status.
    Json status;
    const char* code;
    const char* detail;
    // An error member is read only when it is an object. The quota code as plain text leaves 400
    // as PAYLOAD_INVALID, while the same code nested under error gives the credit class in either
    // case.
    Json payload;
    // A failure_class in the payload may be translated: SESSION_INVALID becomes
    // SESSION_VALIDATION_FAILED, and PROVIDER_NOT_READY becomes PROVIDER_UNAVAILABLE even beside a
    // 503.
    const char* expected;
  } cases[] = {
      {0, "", "", nullptr, "LOCAL_CODE_ERROR"},
      {0, "", "", Json::array({1}), "LOCAL_CODE_ERROR"},
      {200, "", "", {{"http_status", 402}}, "PROVIDER_CREDIT_EXHAUSTED"},
      {0, "", "", {{"http_status", 0}, {"provider_http_status", 429}}, "PROVIDER_RATE_LIMITED"},
      {503, "", "", {{"status_code", "abc"}}, "UPSTREAM_5XX"},
      {"5x", "", "", {{"status_code", "abc"}}, "LOCAL_CODE_ERROR"},
      {0, "", "", {{"status_code", " 429 "}}, "PROVIDER_RATE_LIMITED"},
      {0, "", "", {{"status_code", 429.7}}, "PROVIDER_RATE_LIMITED"},
      {500, "", "余额不足", nullptr, "PROVIDER_CREDIT_EXHAUSTED"},
      {0, "rate_limit_exceeded", "", nullptr, "PROVIDER_RATE_LIMITED"},
      {400, "", "", {{"error", "INSUFFICIENT_QUOTA"}}, "PAYLOAD_INVALID"},
      {400, "", "", {{"error", {{"code", "insufficient_quota"}}}}, "PROVIDER_CREDIT_EXHAUSTED"},
      {0, "", "", {{"error", {{"message", "Credit Exhausted"}}}}, "PROVIDER_CREDIT_EXHAUSTED"},
      {422, "SCHEMA_MISMATCH", "", nullptr, "SCHEMA_INVALID"},
      {400, "", "", nullptr, "PAYLOAD_INVALID"},
      {403, "INVALID_INPUT", "", nullptr, "PAYLOAD_INVALID"},
      {401, "", "", nullptr, "CLIENT_ENTITLEMENT_DENIED"},
      {0, "", "", {{"code", "FEATURE_UNKNOWN"}}, "FEATURE_UNKNOWN"},
      {0, "", "", {{"failure_class", "SESSION_INVALID"}}, "SESSION_VALIDATION_FAILED"},
      {408, "", "", nullptr, "UPSTREAM_5XX"},
      {503, "", "", {{"failure_class", "PROVIDER_NOT_READY"}}, "PROVIDER_UNAVAILABLE"},
      {404, "", "", nullptr, "LOCAL_CODE_ERROR"},
      {404, "UPSTREAM_TIMEOUT", "", nullptr, "PROVIDER_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    // JSON null in the table means no payload and is passed as a null pointer. The list in the
    // second row is passed as it is and adds nothing.
    EXPECT_EQ(classify_provider_failure(c.status, c.code, c.detail,
                                        c.payload.is_null() ? nullptr : &c.payload),
              c.expected)
        << c.status << " " << c.code << " " << c.payload;
  }
  EXPECT_EQ(classify_provider_failure(), "LOCAL_CODE_ERROR");
}

TEST(ProviderFailure, UserMessages) {
  EXPECT_EQ(provider_failure_user_message("PROVIDER_CREDIT_EXHAUSTED"), "主云引擎额度不足，正在尝试备用引擎。");
  EXPECT_EQ(provider_failure_user_message("PROVIDER_QUOTA_EXCEEDED"), "主云引擎配额已用尽，正在尝试备用引擎。");
  EXPECT_EQ(provider_failure_user_message("PROVIDER_RATE_LIMITED"), "主云引擎当前请求过多，正在尝试备用引擎。");
  EXPECT_EQ(provider_failure_user_message("UPSTREAM_5XX"), "当前云端生成服务暂不可用，请稍后重试。");
  EXPECT_EQ(provider_failure_user_message("PROVIDER_UNAVAILABLE"), "当前云端生成服务暂不可用，请稍后重试。");
  // Classes are matched by exact case, so the lower-case name gets the general text, as does an
  // empty class.
  EXPECT_EQ(provider_failure_user_message("provider_rate_limited"), "云端请求未完成，请稍后重试。");
  EXPECT_EQ(provider_failure_user_message(""), "云端请求未完成，请稍后重试。");
}

}  // namespace
}  // namespace morvat::cloud
