/*
 * Carries browser requests to the cloud account service and turns its answers into local replies.
 * The browser's session cookie names a stored cloud token, which goes out as a bearer header; a
 * sign-in stores such a token, and a sign-out or a rejected account call drops it. Proxy, restore
 * and health run on the executor for outside calls. The proxy and restore exchanges build their
 * options, send them, wipe the credentials, and then either relay a streamed 2xx answer or choose
 * a reply from one held in memory.
 */
#include "cloud/bridge.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "cloud/failure_reply.hpp"
#include "cloud/failures.hpp"
#include "cloud/payment_config.hpp"
#include "cloud/request_body.hpp"
#include "cloud/target.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "http/answer_document.hpp"
#include "http/binding.hpp"
#include "http/deferred_work.hpp"
#include "http/relay.hpp"
#include "http/static_mount.hpp"
#include "http/upstream_failure.hpp"
#include "http/url.hpp"

namespace morvat::cloud {

namespace {

constexpr const char* kCloudUnavailable = "商业服务暂不可用";
constexpr const char* kSessionInvalid = "商业账户会话已失效";
constexpr const char* kCloudAnswerTooLarge = "商业服务的回答过大，已拒绝";
constexpr const char* kAnswerTooLarge = "CLOUD_ANSWER_TOO_LARGE";

// Overwrites a secret held in a string when the scope ends, whatever way it ends.
struct Wipe {
  // Held by reference, so the string must be declared before its Wipe: destruction in reverse
  // order then cleanses it while it still exists.
  std::string& secret;
  ~Wipe() { crypto::cleanse(secret); }
};

Json bridge_error(const char* error, std::string_view code) {
  return Json{{"error", error}, {"code", code}};
}

std::string session_cookie(const http::Request& request) {
  const auto cookies = request.cookies();
  const auto it = cookies.find(std::string(kCommercialSessionCookie));
  return it == cookies.end() ? std::string() : it->second;
}

// Credentials go only where nobody on the way can read them: https, or http to this machine.
bool carries_credentials_safely(std::string_view url) {
  const auto parsed = http::parse_url(url);
  if (!parsed) return true;  // the client refuses it before anything is sent
  if (parsed->scheme == "https") return true;
  const std::string& host = parsed->host;
  const bool loopback_v4 = host.starts_with("127.") &&
                           host.find_first_not_of("0123456789.") == std::string::npos;
  return parsed->scheme == "http" && (host == "localhost" || host == "::1" || loopback_v4);
}

http::ClientError insecure_target(std::string_view url) {
  // Thrown as the client's own error type, so the catch blocks for a failed call handle it too.
  // The URL is redacted because a proxied target can carry the browser's query string.
  return http::ClientError(http::ClientError::Kind::Blocked, http::redact_url(url),
                           "credentials are sent over https only");
}

// The cloud's media type without parameters; "application/json" when it names none.
std::string cloud_media_type(const http::ResponseHeaders& headers) {
  const auto header = headers.get("content-type");
  // Without a semicolon find gives npos and the whole header is kept: "text/html; charset=utf-8"
  // gives "text/html", and "image/png" stays as it is.
  return header ? header->substr(0, header->find(';')) : "application/json";
}

// A cloud answer shown as it came is never rendered as this server's own page.
http::Response shown_as_cloud_answer(http::Response reply, std::string_view media) {
  // nosniff keeps the browser from guessing another type, and the sandbox policy denies scripts
  // and this server's origin to a document opened from the reply.
  reply.set_header("x-content-type-options", "nosniff");
  reply.set_header("content-security-policy", "sandbox");
  if (http::is_active_media_type(media)) reply.set_header("content-disposition", "attachment");
  return reply;
}

// The cloud's answer as the browser gets it: its status, body bytes and media type without
// parameters. A held answer (one the bridge read, or a status outside 2xx) goes from memory, a
// 2xx answer as it arrives.
http::Response forwarded(const http::ClientResponse& answer) {
  const std::string media = cloud_media_type(answer.headers);
  return shown_as_cloud_answer(http::Response::bytes(answer.body, media, http::relayed_status(answer.status)), media);
}

// A failure the cloud answered, shown as it came when it is short; else its texts cut to a quote
// of outside text (a JSON answer's members each, any other text as a whole).
http::Response forwarded_failure(const http::ClientResponse& answer) {
  if (text::cp_length(answer.body) <= http::kOutsideQuoteChars) return forwarded(answer);
  const std::string media = cloud_media_type(answer.headers);
  std::optional<Json> payload;
  // Text that is not UTF-8 or does not parse leaves `payload` unset, and the body is then quoted
  // as plain text below.
  if (text::is_valid_utf8(answer.body)) {
    try {
      payload = http::parse_answer(answer, http::kControlAnswerValues);
    } catch (const std::exception&) {
    }
  }
  // Only an object or a list is shortened member by member; a bare JSON string or number is quoted
  // like any other text.
  std::string shown = payload && payload->is_structured() ? json::dump(failure_payload_shown(std::move(*payload)))
                                                           : http::quote_outside(answer.body, answer.scrubber);
  return shown_as_cloud_answer(http::Response::bytes(std::move(shown), media, http::relayed_status(answer.status)),
                               media);
}

http::Response forwarded(http::Relay relay) {
  // Taken before the relay is moved into relay_reply, since the headers go with it.
  const std::string media = cloud_media_type(relay.head.headers);
  return shown_as_cloud_answer(http::relay_reply(std::move(relay), media), media);
}

// Whether the bridge itself reads the answer of this path (any status); every other path's 2xx
// answer is relayed.
bool reads_answer(std::string_view normalized) {
  // A path whose successful answer needs inspecting must be listed here; otherwise proxy_exchange
  // returns the relay before it reaches the cases by path.
  return normalized == "auth/login" || normalized == "auth/logout" || normalized == "me/payment-config";
}

// The answer of `options`: read whole for a path the bridge reads (at most
// kAccountAnswerMaxBytes), else a relay when it is 2xx (`relay` set) or the held answer of any
// other status.
http::ClientResponse ask_cloud(http::Client& client, http::OutsideCallExecutor& streams,
                               http::RequestOptions& options, bool read_whole, std::optional<http::Relay>& relay) {
  if (read_whole) {
    options.max_response_bytes = kAccountAnswerMaxBytes;
    return client.request(options);
  }
  http::Relay started = http::start_relay(client, streams, options, http::kRelayAnySize);
  if (!started.streamed()) return std::move(started.head);
  relay = std::move(started);
  // Once `relay` is set this empty answer means nothing, so callers must test `relay` before they
  // look at the status.
  return {};
}

// Valid JSON that is not an object also gives nothing, so callers can look up members without
// checking the type.
std::optional<Json> json_object_of(std::string_view body) {
  if (!text::is_valid_utf8(body)) return std::nullopt;
  try {
    Json value = http::parse_answer(body, "", http::kControlAnswerValues);
    if (value.is_object()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Removes every text equal to the token from a sign-in answer, at any depth.
void drop_token_copies(Json& value, const std::string& token) {
  if (value.is_object()) {
    // The iterator moves on by erase itself or by the increment, not both, so no member is
    // skipped. With the token "abc", {"user":{"jwt":"abc","id":7}} becomes {"user":{"id":7}}.
    for (auto it = value.begin(); it != value.end();) {
      if (it->is_string() && it->get_ref<const std::string&>() == token) {
        it = value.erase(it);
      } else {
        drop_token_copies(*it, token);
        ++it;
      }
    }
  } else if (value.is_array()) {
    for (auto it = value.begin(); it != value.end();) {
      if (it->is_string() && it->get_ref<const std::string&>() == token) {
        it = value.erase(it);
      } else {
        drop_token_copies(*it, token);
        ++it;
      }
    }
  }
}

// Expects a normalized path. "video/tasks/42/execute" gets the generation time-outs,
// "video/tasks/42" the ordinary ones.
bool long_running(std::string_view path) {
  return path == "client/generate" || path == "client/visual-fidelity" ||
         (path.starts_with("video/tasks/") && path.ends_with("/execute"));
}

}  // namespace

// Members are built in the order the class declares them, and later ones use earlier ones: places_
// needs deps_, protector_ takes its key path from places_, and sessions_ needs *protector_. Moving
// a field in the class can therefore hand out an unbuilt member. The path callbacks capture
// `this`, so the bridge must stay at the address where it was built.
CloudBridge::CloudBridge(CloudBridgeDeps deps)
    : deps_(std::move(deps)),
      places_(deps_.env, deps_.locations),
      protector_(std::make_shared<platform::KeyFileDataProtector>(
          places_.token_key(), std::string(kSessionProtectionPurpose))),
      sessions_([this] { return places_.session_store(); }, *protector_),
      devices_([this] { return places_.device_file(); }),
      log_(places_.proxy_log(), deps_.console) {}

void CloudBridge::set_data_protector(std::shared_ptr<platform::DataProtector> protector) {
  // sessions_ is handed the protector itself and not the shared pointer, so ownership stays with
  // protector_ and the two must be changed together.
  protector_ = std::move(protector);
  sessions_.set_protector(*protector_);
}

std::string CloudBridge::base_url() const {
  // Worked out again for each exchange instead of being stored, from the environment and the
  // upstream settings the App holds.
  return vrtn_base_url(deps_.env, deps_.upstreams.vrtn_base_url);
}

template <class F>
void CloudBridge::defer(http::Responder responder, F exchange) {
  // The work captures its own copy of the responder and takes the request from there when it runs.
  // The exchanges passed in capture `this`, so the bridge must outlive work that is still queued.
  http::answer_on(deps_.executor, responder,
                  [responder, exchange = std::move(exchange)]() mutable { return exchange(responder.request()); });
}

void CloudBridge::proxy(http::Responder responder) {
  defer(std::move(responder), [this](http::Request& q) { return proxy_exchange(q); });
}

void CloudBridge::restore(http::Responder responder) {
  defer(std::move(responder), [this](http::Request& q) { return restore_exchange(q); });
}

void CloudBridge::health(http::Responder responder) {
  defer(std::move(responder), [this](http::Request&) { return health_probe(); });
}

http::Response CloudBridge::device_identity(http::Request& request) {
  http::Binder binder(request);
  const std::optional<Json> payload = binder.optional_body_object();
  binder.finish();
  // Without a body the store gets nullptr and decides with no legacy id to adopt.
  return http::Response::json(devices_.identify(payload ? &*payload : nullptr));
}

// Works in a fixed order: build the target and headers, turn away what is not to be sent, call,
// wipe the credentials, then choose the reply by path and status. The cases for single paths stand
// before the general failure reply, so a logout still ends the session when the cloud answers 500.
http::Response CloudBridge::proxy_exchange(http::Request& q) {
  const std::string path = q.path_param("path");
  std::string target = commercial_proxy_target(path, base_url());
  if (!q.query_string.empty()) target += "?" + q.query_string;
  const std::string normalized(normalized_cloud_path(path));

  http::RequestOptions options;
  options.method = q.method;
  options.url = target;
  // The credentials and body go to no other host than the target's. A 3xx comes back as an
  // ordinary answer and counts as a failure below.
  options.follow_redirects = false;
  // Lets a stop of the executor cut a call in flight; the catch block then tells that case from a
  // failure of the cloud.
  options.cancel = deps_.executor.cancel_flag();
  options.timeouts = long_running(normalized) ? timeouts_.generation : timeouts_.ordinary;
  options.headers.emplace_back("Accept", "application/json");

  const std::string session_id = session_cookie(q);
  // Kept in a named local so that the Wipe covers every way out, early returns included. The
  // bearer header holds a second copy, which is wiped separately after the call.
  std::string session_token = sessions_.token(session_id);
  Wipe wipe_token{session_token};

  if (normalized == "me/payment-config" && q.method != "GET") {
    http::Response reply = http::Response::json(
        bridge_error("支付配置仅支持客户端读取", "PAYMENT_CONFIG_READ_ONLY"), 405);
    // HTTP requires a 405 to name the methods that are allowed.
    reply.set_header("allow", "GET");
    return reply;
  }
  bool credentials = false;
  // A sign-in carries no bearer header even when an old session exists, since that token belongs
  // to the session it is about to replace.
  if (normalized != "auth/login") {
    // A stored token wins over the browser's own Authorization header, which is used only when the
    // store gives none.
    if (!session_token.empty()) {
      options.headers.emplace_back("Authorization", "Bearer " + session_token);
      credentials = true;
    } else if (const std::string* own = q.headers.find("authorization")) {
      options.headers.emplace_back("Authorization", *own);
      credentials = true;
      log_.write("SESSION_TOKEN_MISSING_HEADER_FALLBACK", {{"path", normalized}});
    }
  }

  if (q.method == "POST") {
    ProxyBody body = commercial_proxy_json_body(path, q.body, q.header("content-type"), log_);
    // A refusal is a finished reply, and nothing is sent. Without one, `forward` must hold the
    // body, because it is dereferenced without a test.
    if (body.refusal) return std::move(*body.refusal);
    options.body = std::move(*body.forward);
    options.headers.emplace_back("Content-Type", std::string(kForwardContentType));
    log_.write("PRE_SEND_BODY", pre_send_fields(normalized, body.object, options.body));
  } else {
    options.body = std::string(q.body);
  }

  http::ClientResponse answer;
  std::optional<http::Relay> relay;
  try {
    // Thrown inside the try so that the refusal ends like a failed call: headers wiped, an entry
    // in the log and a JSON error.
    if (credentials && !carries_credentials_safely(target)) throw insecure_target(target);
    answer = ask_cloud(deps_.client, deps_.streams, options, reads_answer(normalized), relay);
  } catch (const http::ClientError& error) {
    // Comes first because refuse_if_stopping can leave this block early, and the header values
    // would then keep the bearer text.
    for (auto& [name, value] : options.headers) crypto::cleanse(value);
    // A logout ends the session here whatever became of the call, also one the stop cut, which
    // says nothing of the cloud.
    if (normalized == "auth/logout") sessions_.remove(session_id);
    http::refuse_if_stopping(deps_.executor.cancel_flag());
    // An answer the bridge must read that is larger than any account answer is refused as such.
    const bool too_large = error.kind() == http::ClientError::Kind::TooLarge;
    // An oversized answer gives 502 with a code of its own; any other client error, such as a
    // refused connection, gives 503 with the code of its class.
    const std::string code = too_large ? kAnswerTooLarge : classify_cloud_transport_error(error);
    const int reply_status = too_large ? 502 : 503;
    const char* text = too_large ? kCloudAnswerTooLarge : kCloudUnavailable;
    log_.write("UPSTREAM_FAILED", {{"path", normalized},
                                   {"cloud_http_status", 0},
                                   {"cloud_error_code", code},
                                   {"exception_type", http::type_name(error)}});
    if (normalized == "auth/logout") {
      // The session was removed above, so the reply carries an empty session id.
      return commercial_session_response(bridge_error(text, code), "", reply_status);
    }
    return http::Response::json(bridge_error(text, code), reply_status);
  }
  for (auto& [name, value] : options.headers) crypto::cleanse(value);
  options.body.clear();
  // clear() alone keeps the buffer; this asks for its release, so a large upload does not stay in
  // memory while the answer is handled.
  options.body.shrink_to_fit();
  if (relay) {
    log_.write("UPSTREAM_RESPONSE", {{"path", normalized},
                                     {"cloud_http_status", relay->head.status},
                                     {"cloud_error_code", ""},
                                     {"cloud_error_detail", nullptr}});
    return forwarded(std::move(*relay));
  }

  // From here the answer is held in memory: that of a path in reads_answer with any status, or of
  // another path with a status outside 2xx.
  const int status = answer.status;
  // Only a success is relayed as one: a redirect (not followed, so without its Location here) or
  // a code past 599 is a failure of the cloud.
  const bool succeeded = status >= 200 && status <= 299;
  std::optional<Json> payload = json_object_of(answer.body);

  if (normalized == "auth/login" && succeeded && payload) {
    const Json* member = value::get(*payload, "access_token");
    // "access_token" is preferred, and "token" counts when the first is missing or empty:
    // {"token":"t1"} gives "t1".
    if (!member || value::is_empty(*member)) member = value::get(*payload, "token");
    std::string access_token(text::trim(member ? compare_text(*member) : std::string()));
    Wipe wipe_access{access_token};
    // The cloud reported success but gave nothing to build a session on, so the browser gets 502
    // and not the cloud's status.
    if (access_token.empty()) {
      log_.write("SESSION_TOKEN_MISSING", {{"path", normalized}, {"cloud_http_status", status}});
      return commercial_session_response(
          bridge_error("商业账户登录响应无有效会话", "SESSION_TOKEN_MISSING"), "", 502);
    }
    try {
      // The new session is stored before the old one is removed. If create throws, the old entry
      // is still in the store and the reply is 503.
      const std::string new_session = sessions_.create(access_token);
      // The cookie now names the new session; the old one would only linger in the store.
      if (!session_id.empty()) sessions_.remove(session_id);
      Json shown = *payload;
      // The two known members go by name, because the token was trimmed: a member holding " abc "
      // would not equal "abc". Copies under other names are then removed by value.
      shown.erase("access_token");
      shown.erase("token");
      drop_token_copies(shown, access_token);
      http::Response reply = commercial_session_response(shown, new_session, status);
      log_.write("SESSION_CREATED", {{"path", normalized}, {"session_created", true}});
      return reply;
    } catch (const std::exception&) {
      log_.write("SESSION_CREATE_FAILED", {{"path", normalized}});
      return commercial_session_response(
          bridge_error("商业账户会话无法保存", "SESSION_STORAGE_UNAVAILABLE"), "", 503);
    }
  }
  if (normalized == "auth/logout") {
    sessions_.remove(session_id);
    // A logout answer without a JSON object is shown as an empty object, still with the cloud's
    // status.
    Json shown = payload ? std::move(*payload) : Json::object();
    if (!succeeded) shown = failure_payload_shown(std::move(shown));
    return commercial_session_response(shown, "", http::relayed_status(status));
  }
  // A 401 or 403 ends the session only on this path. The same status for client/generate goes to
  // the failure reply and leaves the session stored.
  if (normalized == "me/account" && (status == 401 || status == 403)) {
    sessions_.remove(session_id);
    return commercial_session_response(
        payload ? failure_payload_shown(std::move(*payload)) : bridge_error(kSessionInvalid, "SESSION_INVALID"), "", status);
  }
  if (normalized == "me/payment-config" && succeeded) {
    // A success without a JSON object reaches the cleaning step as nullptr; its body is not
    // forwarded.
    return http::Response::json(client_safe_payment_config(payload ? &*payload : nullptr), status);
  }
  // Failed sign-ins and failed payment-config reads end here too, since their own cases above
  // require a success.
  if (!succeeded) return commercial_proxy_failure_reply(normalized, status, answer.body, log_);
  log_.write("UPSTREAM_RESPONSE", {{"path", normalized},
                                   {"cloud_http_status", status},
                                   {"cloud_error_code", ""},
                                   {"cloud_error_detail", nullptr}});
  return forwarded(answer);
}

// Asks the cloud for me/account with the stored token to learn whether the session still holds. No
// token gives 401 without a call, and a 401 or 403 from the cloud removes the session. A transport
// error gives 503 and keeps it, so a passing outage signs nobody out.
http::Response CloudBridge::restore_exchange(http::Request& q) {
  const std::string session_id = session_cookie(q);
  std::string token = sessions_.token(session_id);
  Wipe wipe_token{token};
  if (token.empty()) {
    return commercial_session_response(Json{{"authenticated", false}, {"account", nullptr}}, "", 401);
  }
  http::RequestOptions options;
  options.url = commercial_proxy_target("me/account", base_url());
  options.follow_redirects = false;
  options.cancel = deps_.executor.cancel_flag();
  options.timeouts = timeouts_.restore;
  // Authorization must stay last, because both wipes below clear headers.back().
  options.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer " + token}};
  http::ClientResponse answer;
  std::optional<http::Relay> relay;
  try {
    if (!carries_credentials_safely(options.url)) throw insecure_target(options.url);
    // Not read whole, so a success is relayed and `answer` holds only a status outside 2xx.
    answer = ask_cloud(deps_.client, deps_.streams, options, false, relay);
  } catch (const http::ClientError&) {
    crypto::cleanse(options.headers.back().second);
    http::refuse_if_stopping(deps_.executor.cancel_flag());
    return http::Response::json(bridge_error(kCloudUnavailable, "VRTN_UNAVAILABLE"), 503);
  }
  crypto::cleanse(options.headers.back().second);
  if (relay) return forwarded(std::move(*relay));
  if (answer.status == 401 || answer.status == 403) {
    sessions_.remove(session_id);
    return commercial_session_response(bridge_error(kSessionInvalid, "SESSION_INVALID"), "",
                                       answer.status);
  }
  return forwarded_failure(answer);
}

// Answers with the same members and HTTP status whether the cloud is up or down, so the caller
// must read `cloud`. A cloud 200 gives "ready", 200 and an empty code; a 502 gives "unavailable",
// 502 and CLOUD_UNAVAILABLE; a transport error gives "unavailable", 0 and the code of its class.
// Only 200 counts as ready, so a 204 does not.
http::Response CloudBridge::health_probe() {
  Json reply = Json::object();
  reply["status"] = "ready";
  reply["local_proxy"] = "ready";
  std::string cloud = "unavailable";
  int cloud_status = 0;
  std::string code;
  http::RequestOptions options;
  options.url = base_url() + "/health";
  options.follow_redirects = false;
  options.cancel = deps_.executor.cancel_flag();
  options.timeouts = timeouts_.health;
  options.headers = {{"Accept", "application/json"}};
  try {
    const http::ClientResponse answer = deps_.client.request(options);
    cloud_status = answer.status;
    if (answer.status == 200) {
      cloud = "ready";
    } else {
      code = "CLOUD_UNAVAILABLE";
    }
  } catch (const http::ClientError& error) {
    // Cut by the stop: no verdict on the cloud.
    http::refuse_if_stopping(deps_.executor.cancel_flag());
    code = classify_cloud_transport_error(error);
  }
  reply["cloud"] = cloud;
  reply["cloud_http_status"] = cloud_status;
  reply["cloud_error_code"] = code;
  return http::Response::json(reply);
}

}  // namespace morvat::cloud
