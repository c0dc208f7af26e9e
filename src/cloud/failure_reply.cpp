/*
 * Turns a failed cloud answer into the JSON failure the browser gets, and logs its class on the
 * way. A JSON object is kept as the base of the reply, with long texts shortened and missing
 * failure members added; any other body is replaced by a fixed message and goes only to the log,
 * as a redacted detail. Masking by member name serves the log details, while failure_payload_shown
 * shortens what is sent.
 */
#include "cloud/failure_reply.hpp"

#include <optional>

#include "cloud/failures.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "http/answer_document.hpp"
#include "http/upstream_failure.hpp"

namespace morvat::cloud {

namespace {

constexpr std::size_t kDetailLimit = 600;
constexpr const char* kUnavailable = "商业账户服务暂不可用，请稍后重试。";
constexpr const char* kTooLarge = "参考素材总体积过大，请减少图片数量或稍后重试。";

bool secret_name(std::string_view name) {
  // The words match anywhere in the name and in any case, so "X-Access-Token" and "user_input" are
  // both masked.
  const std::string lower = text::lower(name);
  for (const char* word : {"token", "secret", "password", "passwd", "authorization", "cookie",
                           "api_key", "api-key", "apikey", "credential", "input"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

void mask_members(Json& value) {
  if (value.is_object()) {
    for (auto& [name, member] : value.items()) {
      if (secret_name(name)) {
        // Replaces the whole member, even an object or a list, without descending into it.
        member = "***";
      } else {
        mask_members(member);
      }
    }
  } else if (value.is_array()) {
    for (Json& item : value) mask_members(item);
  }
}

std::optional<Json> parse(std::string_view body) {
  if (!text::is_valid_utf8(body)) return std::nullopt;
  try {
    return http::parse_answer(body, "", http::kControlAnswerValues);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The first non-empty of the members, or nullptr.
const Json* first_set(const Json& object, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const Json* v = value::get(object, name);
    if (v && value::truthy(*v)) return v;
  }
  return nullptr;
}

std::string text_of(const Json* v) { return v ? compare_text(*v) : std::string(); }

Json or_null(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

}  // namespace

// Walks the payload and shortens its long texts, leaving member names, numbers and structure as
// they are.
Json failure_payload_shown(Json payload) {
  if (payload.is_string()) {
    const std::string& text = payload.get_ref<const std::string&>();
    // size() counts bytes, so a text of three-byte characters reaches the quoting step at a third
    // as many characters as an ASCII one.
    if (text.size() > http::kOutsideQuoteChars) payload = http::quote_outside(text, keys::Scrubber());
  } else if (payload.is_structured()) {
    for (Json& member : payload) member = failure_payload_shown(std::move(member));
  }
  return payload;
}

bool failover_eligible(const Json& failure_class) {
  // The class can be a member the cloud sent, of any JSON type; anything but a string is not
  // eligible.
  if (!failure_class.is_string()) return false;
  const std::string& c = failure_class.get_ref<const std::string&>();
  return c == "PROVIDER_QUOTA_EXCEEDED" || c == "UPSTREAM_5XX" || c == "PROVIDER_CREDIT_EXHAUSTED" ||
         c == "PROVIDER_UNAVAILABLE" || c == "PROVIDER_RATE_LIMITED";
}

std::string masked_detail(const Json& value, std::size_t limit) {
  // Masks a copy, because the caller still builds its reply from the original.
  Json copy = value;
  mask_members(copy);
  // A failure to dump or redact gives an empty detail, so logging cannot keep the reply from going
  // out.
  try {
    return redact::redact_secrets(copy.is_string() ? copy.get<std::string>() : json::dump(copy), limit);
  } catch (const std::exception&) {
    return "";
  }
}

http::Response commercial_proxy_failure_reply(std::string_view normalized_path, int status,
                                              std::string_view body, ProxyLog& log) {
  std::optional<Json> parsed = parse(body);
  // Only an object counts as a payload; a list, a bare JSON string and plain text take the branch
  // without one.
  const Json* payload = parsed && parsed->is_object() ? &*parsed : nullptr;
  // Classified by what the cloud said; answered with a failure status of ours.
  const int answered = http::upstream_failure_status(status);

  std::string cloud_error_code;
  std::int64_t provider_http_status = 0;
  std::string request_id;
  std::string failure_class;
  if (payload) {
    const Json* error = value::get(*payload, "error");
    const Json* code = first_set(*payload, {"error_code", "code"});
    // A code at the top level wins, and the nested one is the fallback: {"error":{"code":"E1"}}
    // gives "E1".
    if (!code && error && error->is_object()) code = first_set(*error, {"code"});
    cloud_error_code = text_of(code);
    if (const Json* s = first_set(*payload, {"http_status", "provider_http_status"}))
      provider_http_status = integer_of(*s).value_or(0);
    request_id = std::string(
        text::trim(text_of(first_set(*payload, {"request_id", "trace_id", "generation_request_id"}))));
    const Json* message = value::get(*payload, "message");
    failure_class = classify_provider_failure(status, cloud_error_code, text_of(message), payload);
  } else {
    // With no members to read, the raw body stands in for the message and the error code is empty.
    failure_class = classify_provider_failure(status, cloud_error_code, body, nullptr);
  }
  const bool eligible = failover_eligible(Json(failure_class));
  log.write("FAILURE_CLASSIFIED", {{"path", normalized_path},
                                   {"cloud_http_status", status},
                                   {"provider_http_status", provider_http_status},
                                   {"cloud_error_code", cloud_error_code},
                                   {"failure_class", failure_class},
                                   {"failover_eligible", eligible},
                                   {"request_id", or_null(request_id)}});

  if (!payload) {
    // The status is tested before the path, so a 413 on auth/login gives PAYLOAD_TOO_LARGE.
    const std::string code = status == 413                    ? "PAYLOAD_TOO_LARGE"
                             : normalized_path == "auth/login" ? "ACCOUNT_SERVICE_UNAVAILABLE"
                                                               : "VRTN_UNAVAILABLE";
    // A JSON list is masked member by member like a payload before it is shown as text.
    std::string shown(body);
    if (parsed && (parsed->is_array() || parsed->is_object())) {
      Json copy = *parsed;
      mask_members(copy);
      shown = json::dump(copy);
    }
    const std::string detail =
        redact::redact_secrets(text::cp_cut(text::trim(shown), kDetailLimit), kDetailLimit);
    log.write("UPSTREAM_NON_JSON_ERROR", {{"path", normalized_path},
                                          {"cloud_http_status", status},
                                          {"cloud_error_code", code},
                                          {"cloud_error_detail", or_null(detail)}});
    if (code == "PAYLOAD_TOO_LARGE") {
      return http::Response::json(Json{{"error_code", code},
                                       {"code", code},
                                       {"message", kTooLarge},
                                       {"error", kTooLarge}},
                                  413);
    }
    Json reply = Json::object();
    reply["error_code"] = code;
    reply["code"] = code;
    reply["failure_class"] = failure_class;
    reply["failover_eligible"] = eligible;
    reply["fallback_used"] = false;
    reply["fallback_hops"] = 0;
    reply["fallback_reason"] = failure_class;
    reply["request_id"] = request_id;
    reply["message"] = kUnavailable;
    reply["error"] = kUnavailable;
    // An `answered` of 502 or 404 goes out as 503, while 401 stays 401.
    return http::Response::json(reply, answered >= 500 || answered == 404 ? 503 : answered);
  }

  const std::string detail = masked_detail(*payload, kDetailLimit);
  log.write("UPSTREAM_RESPONSE", {{"path", normalized_path},
                                  {"cloud_http_status", status},
                                  {"cloud_error_code", cloud_error_code},
                                  {"cloud_error_detail", or_null(detail)}});
  Json reply = failure_payload_shown(*payload);
  // Never overwrites a member the cloud sent, even one that is null. failure_class has to be added
  // first, because the eligibility, user message and fallback reason are derived from whichever
  // class the reply then holds: a cloud that sent "UPSTREAM_5XX" gets failover_eligible true
  // unless it sent that member as well.
  const auto add = [&reply](const char* name, Json value) {
    if (!reply.contains(name)) reply[name] = std::move(value);
  };
  add("failure_class", classify_provider_failure(status, cloud_error_code, detail, payload));
  add("failover_eligible", failover_eligible(reply["failure_class"]));
  // Takes effect only when the cloud sent no request_id, so just the two other names are looked
  // up.
  add("request_id", text_of(first_set(*payload, {"trace_id", "generation_request_id"})));
  const Json* sent_status = value::get(*payload, "http_status");
  add("provider_http_status", sent_status && value::truthy(*sent_status) ? *sent_status : Json(0));
  // A copy, because adding members changes the object a reference would point into.
  const Json answer_class = reply["failure_class"];
  add("user_message", provider_failure_user_message(answer_class.is_string()
                                                        ? answer_class.get<std::string>()
                                                        : value::text_form(answer_class)));
  add("fallback_used", false);
  add("fallback_hops", 0);
  add("fallback_reason", reply["failure_class"]);
  return http::Response::json(reply, answered);
}

}  // namespace morvat::cloud
