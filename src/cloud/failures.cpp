/*
 * Turns transport errors and cloud failure answers into fixed class names, and class names into
 * the short texts shown to the user. A failure answer is reduced to one status number and two
 * joined texts, codes in upper case and messages in lower case, which are tested against an
 * ordered list of rules where the first match decides. The number and text conversions beneath it
 * accept JSON values of unexpected types without failing. Nothing is kept between calls except a
 * constant empty object.
 */
#include "cloud/failures.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "core/text.hpp"
#include "core/value.hpp"

namespace morvat::cloud {

namespace {

using Transport = http::ClientError::Transport;

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (contains(text, w)) return true;
  }
  return false;
}

// An empty text is no number, so a lone sign or a blank string fails here instead of reading as 0.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Casting a double beyond the 64-bit range is undefined behaviour, so the ends are cut first. The
// bound 9.2e18 lies a little under the largest int64, so a value from there up already gives the
// maximum.
std::int64_t saturate(double d) {
  constexpr double top = 9.2e18;
  if (d >= top) return std::numeric_limits<std::int64_t>::max();
  if (d <= -top) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// The first set member of the body wins over the caller's status: {"http_status": null,
// "status_code": "429"} gives 429 even when http_status is 500.
std::int64_t status_of(const Json& body, const Json& http_status) {
  const Json* chosen = nullptr;
  for (const char* name : {"http_status", "provider_http_status", "status_code"}) {
    const Json* v = value::get(body, name);
    if (v && value::truthy(*v)) {
      chosen = v;
      break;
    }
  }
  if (chosen == nullptr && value::truthy(http_status)) chosen = &http_status;
  if (chosen == nullptr) return 0;
  if (auto n = integer_of(*chosen)) return *n;
  // The chosen value did not convert, so the caller's status is tried as text, bare digits only. A
  // body status of "failed" beside http_status 503 still gives 503.
  const std::string fallback = compare_text(http_status);
  if (all_digits(fallback)) return integer_of(Json(fallback)).value_or(0);
  return 0;
}

}  // namespace

std::optional<std::int64_t> integer_of(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      // An unsigned value above the signed maximum would come out negative from a plain cast.
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(u);
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // NaN and the infinities have no integer, and the range tests in saturate would let NaN
    // through to the cast.
    if (!std::isfinite(d)) return std::nullopt;
    return saturate(std::trunc(d));
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view s = text::trim(value.get_ref<const std::string&>());
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "+", "4.5" and "- 5" end here.
  if (!all_digits(s)) return std::nullopt;
  std::int64_t n = 0;
  for (char c : s) {
    // Tested before multiplying, so the next step cannot overflow even with a digit of 9. Long
    // negative numerals saturate at minus the maximum, one above the smallest int64.
    if (n > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
      n = std::numeric_limits<std::int64_t>::max();
      break;
    }
    n = n * 10 + (c - '0');
  }
  return negative ? -n : n;
}

std::string compare_text(const Json& value) {
  // This test stands first so that 0 and false compare equal to a missing member and do not become
  // "0" or "false".
  if (value::is_empty(value)) return "";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object() || value.is_array()) return json::dump(value);
  return value::text_form(value);
}

std::string classify_cloud_transport_error(const http::ClientError& error) {
  switch (error.transport()) {
    case Transport::ConnectTimeout:
      return "CLOUD_CONNECT_TIMEOUT";
    case Transport::ReadTimeout:
      return "CLOUD_READ_TIMEOUT";
    case Transport::WriteTimeout:
      return "CLOUD_WRITE_TIMEOUT";
    case Transport::PoolTimeout:
      return "CLOUD_POOL_TIMEOUT";
    case Transport::ProxyError:
      return "CLOUD_PROXY_ERROR";
    case Transport::RemoteProtocolError:
      return "CLOUD_REMOTE_PROTOCOL_ERROR";
    case Transport::ConnectError:
      // A refusal by the system may show only in the message text, so the flag and the text are
      // both consulted.
      if (error.access_denied() || contains(error.what(), "10013") ||
          contains(error.what(), "PermissionError")) {
        return "CLOUD_CONNECTION_BLOCKED";
      }
      return "CLOUD_CONNECTION_REFUSED";
    default:
      return "CLOUD_UNAVAILABLE";
  }
}

std::string classify_provider_failure(const Json& http_status, std::string_view error_code,
                                      std::string_view detail, const Json* payload) {
  // Static, because body is a reference and needs an object that outlives this statement.
  static const Json kEmpty = Json::object();
  const Json& body = payload != nullptr && payload->is_object() ? *payload : kEmpty;
  const std::int64_t status = status_of(body, http_status);

  const Json* error = value::get(body, "error");
  const Json* error_object = error && error->is_object() ? error : nullptr;
  const auto member_text = [](const Json* v) { return v ? compare_text(*v) : std::string(); };

  // The blank between the parts keeps the end of one code and the start of the next from forming a
  // word that neither holds.
  const std::string codes = text::upper(text::join(
      {std::string(error_code), member_text(value::get(body, "error_code")),
       member_text(value::get(body, "code")), member_text(value::get(body, "failure_class")),
       error_object ? member_text(value::get(*error_object, "code")) : std::string()},
      " "));
  // An error object goes in as its whole JSON text, so wording in its other members can match too.
  const std::string messages = text::lower(text::join(
      {std::string(detail), member_text(value::get(body, "message")), member_text(error),
       error_object ? member_text(value::get(*error_object, "message")) : std::string()},
      " "));

  // Credit comes before the rate limit: a 429 with code insufficient_quota is exhausted credit,
  // while a bare 429 is a rate limit.
  if (status == 402 ||
      contains_any(codes, {"CREDIT_EXHAUSTED", "INSUFFICIENT_QUOTA", "BILLING_REQUIRED",
                           "QUOTA_EXHAUSTED"}) ||
      contains_any(messages, {"credit exhausted", "insufficient quota", "billing required",
                              "quota exhausted", "余额不足", "额度不足", "配额耗尽", "余额耗尽"})) {
    return "PROVIDER_CREDIT_EXHAUSTED";
  }
  if (status == 429 || contains_any(codes, {"RATE_LIMIT", "TOO_MANY_REQUESTS"}))
    return "PROVIDER_RATE_LIMITED";
  if (contains_any(codes, {"FEATURE_UNKNOWN", "UNKNOWN_FEATURE"})) return "FEATURE_UNKNOWN";
  // Must precede the 401 rule, or a 401 with SESSION_INVALID would be reported as a denied
  // entitlement.
  if (contains_any(codes, {"SESSION_VALIDATION", "SESSION_INVALID", "AUTH_INVALID",
                           "INVALID_CREDENTIALS"})) {
    return "SESSION_VALIDATION_FAILED";
  }
  if (status == 400 || status == 422 ||
      contains_any(codes, {"PAYLOAD_INVALID", "SCHEMA_INVALID", "INVALID_INPUT"})) {
    return contains(codes, "SCHEMA") ? "SCHEMA_INVALID" : "PAYLOAD_INVALID";
  }
  if (status == 401 || status == 403 ||
      contains_any(codes, {"ENTITLEMENT", "FORBIDDEN", "AUTH_REQUIRED"})) {
    return "CLIENT_ENTITLEMENT_DENIED";
  }
  // A 503 with PROVIDER_NOT_READY gives PROVIDER_UNAVAILABLE; a 503 without such a code gives
  // UPSTREAM_5XX, as does a plain 408.
  if (status == 408 || status >= 500) {
    return contains_any(codes, {"UNAVAILABLE", "PROVIDER_UNAVAILABLE", "PROVIDER_NOT_READY"})
               ? "PROVIDER_UNAVAILABLE"
               : "UPSTREAM_5XX";
  }
  // Reached only when no status rule applied, for example a 404 whose code names the provider.
  if (contains_any(codes, {"PROVIDER", "UPSTREAM"})) return "PROVIDER_UNAVAILABLE";
  return "LOCAL_CODE_ERROR";
}

std::string provider_failure_user_message(std::string_view failure_class) {
  if (failure_class == "PROVIDER_CREDIT_EXHAUSTED") return "主云引擎额度不足，正在尝试备用引擎。";
  if (failure_class == "PROVIDER_QUOTA_EXCEEDED") return "主云引擎配额已用尽，正在尝试备用引擎。";
  if (failure_class == "PROVIDER_RATE_LIMITED") return "主云引擎当前请求过多，正在尝试备用引擎。";
  if (failure_class == "PROVIDER_UNAVAILABLE" || failure_class == "UPSTREAM_5XX")
    return "当前云端生成服务暂不可用，请稍后重试。";
  return "云端请求未完成，请稍后重试。";
}

}  // namespace morvat::cloud
