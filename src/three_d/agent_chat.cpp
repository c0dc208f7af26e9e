/*
 * Carries one chat-completion exchange with a provider and writes the logs around it.
 * three_d_post_chat serialises the payload, posts it through send and may repeat the post once
 * without response_format when the reply refuses that field. The refusing model is remembered in
 * the set held by the services, so later calls for it leave the field out from the start. Replies
 * with status 400 or above are logged before an exception leaves, and 2xx replies go to the answer
 * parser. The request log is a separate step that callers take before posting.
 */
#include "three_d/agent_chat.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/redact.hpp"
#include "core/storage_errors.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "http/answer_document.hpp"
#include "http/outside_calls.hpp"
#include "http/url.hpp"
#include "platform/process.hpp"
#include "providers/answers.hpp"

namespace morvat::three_d {

namespace {

std::string text_or_empty(const Json* v) { return value::is_empty(v) ? std::string() : value::text_form(*v); }

// A response_format that is present but empty counts as absent, so it causes neither the early
// removal nor the retry.
bool has_json_mode(const Json& body) {
  const Json* rf = value::get(body, "response_format");
  return rf != nullptr && !value::is_empty(rf);
}

// Works on a copy because the caller may post the same payload again in its own retry loop.
Json without_json_mode(const Json& body) {
  Json copy = body;
  copy.erase("response_format");
  return copy;
}

http::ClientResponse send(const AgentServices& s, const std::string& url, const Json& body,
                          const http::HeaderList& headers, double timeout, const ThreeDJobContext& context) {
  http::RequestOptions options;
  options.method = "POST";
  options.url = url;
  options.headers = headers;
  options.body = json::dump_compact(body);
  options.follow_redirects = false;
  // Rounded up to whole milliseconds with a floor of 1 ms, so a tiny or negative remainder never
  // becomes zero: 0.0004 s gives 1 ms and 1.2345 s gives 1235 ms. The limit holds for each phase
  // separately, so a whole exchange can last longer than `timeout`.
  const auto limit = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(std::max(timeout, 0.001) * 1000.0)));
  options.timeouts.connect = options.timeouts.read = options.timeouts.write = limit;
  options.timeouts.total = std::chrono::milliseconds(0);
  options.max_response_bytes = http::kChatAnswerBytes;  // read whole: a chat answer is text
  options.cancel = context.cancel;
  try {
    return s.http.request(options);
  } catch (const http::ClientError& e) {
    // AgentCancelled is not a ClientError, so the planners' handlers that decide on transport
    // retries do not see a cancelled call.
    if (e.kind() == http::ClientError::Kind::Cancelled) throw AgentCancelled();
    throw;
  }
}

// Only the prefix decides. A data URL of another media type, such as data:text/, is reported as
// invalid_transport just like a bare path.
std::string transport_of(std::string_view reference) {
  if (text::starts_with(reference, "data:image/")) return "data_url";
  if (text::starts_with(reference, "http://") || text::starts_with(reference, "https://")) return "http_url";
  if (!reference.empty()) return "invalid_transport";
  return "none";
}

}  // namespace

std::string agent_error_text(const std::exception& error) {
  // Blender or Python with no process, memory or descriptor to start: work refused, as a request
  // is refused, without the system's wording or the program's path.
  if (dynamic_cast<const platform::ResourceShortage*>(&error) != nullptr) return http::kNoThreadForWork;
  return files::failure_text(error);  // a file's failure without the paths it names
}

std::string three_d_post_chat(const AgentServices& s, const Json& payload, const http::HeaderList& headers,
                              std::string_view chat_base, std::optional<double> timeout,
                              const ThreeDJobContext& context, bool json_mode_fallback) {
  context.throw_if_cancelled();
  const std::string model = text_or_empty(value::get(payload, "model"));
  // Only an absent timeout takes the configured default. A given 0 is kept and becomes the 1 ms
  // floor in send.
  const double seconds = timeout ? *timeout : s.ai_request_timeout;
  const std::string url = std::string(chat_base) + "/chat/completions";

  const bool drop_first = json_mode_fallback && has_json_mode(payload) && !model.empty() && s.json_mode.contains(model);
  // `sent` points at the payload or at `stripped`, which is declared out here so that it outlives
  // the post and the later test of what was sent.
  const Json* sent = &payload;
  Json stripped;
  if (drop_first) {
    stripped = without_json_mode(payload);
    sent = &stripped;
  }
  http::ClientResponse reply = send(s, url, *sent, headers, seconds, context);

  // A refusal of JSON mode is retried once without it, and the model remembered. The retry
  // depends only on what this call sent, so a refusal that raced another call's is retried too.
  if (json_mode_fallback && reply.status >= 400 && has_json_mode(*sent) && !model.empty()) {
    // Only the first 600 code points are searched. A refusal that names the field further down is
    // not recognised and ends as a Status error.
    const std::string window = text::cp_cut(text::sanitize_utf8(reply.body), 600);
    if (window.find("response_format") != std::string::npos || window.find("json_object") != std::string::npos ||
        window.find("json_schema") != std::string::npos) {
      // Remembered before the repeat, so the model stays marked even when the job is cancelled at
      // the check below or the second post fails.
      s.json_mode.add(model);
      three_d_log_chat_failure(s, reply);
      s.console("[3D JSON MODE] model=" + model + " rejected response_format -> retrying without it");
      context.throw_if_cancelled();
      // `sent` still points at the payload here: had the field been dropped beforehand,
      // has_json_mode(*sent) would have been false. The assignment therefore never overwrites its
      // own source.
      stripped = without_json_mode(*sent);
      reply = send(s, url, stripped, headers, seconds, context);
    }
  }
  // After a retry this sees the second reply, the first having been logged in the branch above, so
  // neither refusal is logged twice.
  if (reply.status >= 400) three_d_log_chat_failure(s, reply);
  // Redirects are not followed, so a 302 ends here as a Status error although the failure log,
  // which starts at 400, has no entry for it. The error keeps at most 4096 bytes of the body.
  if (reply.status < 200 || reply.status > 299) {
    throw http::ClientError(http::ClientError::Kind::Status, http::redact_url(url),
                            "HTTP " + std::to_string(reply.status) + (reply.reason.empty() ? "" : " " + reply.reason),
                            reply.status, reply.body.substr(0, 4096));
  }
  return providers::text_from_chat_response(http::parse_answer(reply, http::kChatAnswerValues));
}

Json three_d_chat_request_summary(std::string_view endpoint, const Json& payload, std::string_view reference,
                                  std::string_view provider_id, std::string_view phase, const ThreeDAgentRoute* route) {
  const Json* messages = value::get(payload, "messages");
  Json roles = Json::array(), part_types = Json::array();
  std::int64_t count = 0;
  if (messages != nullptr && messages->is_array()) {
    count = static_cast<std::int64_t>(messages->size());
    // Messages that are not objects add no role but still add an entry to part_types, so the two
    // lists can differ in length. A system text followed by a user message with text and picture
    // gives ["text", ["text", "image_url"]].
    for (const Json& m : *messages) {
      if (m.is_object()) roles.push_back(text_or_empty(value::get(m, "role")));
      const Json* content = value::get(m, "content");
      if (content != nullptr && content->is_array()) {
        Json types = Json::array();
        for (const Json& part : *content) {
          if (!part.is_object()) continue;
          const std::string t = text_or_empty(value::get(part, "type"));
          types.push_back(t.empty() ? "?" : t);
        }
        part_types.push_back(std::move(types));
      } else {
        part_types.push_back("text");
      }
    }
  }
  const Json* stream = value::get(payload, "stream");
  Json summary = Json::object();
  summary["phase"] = std::string(phase);
  summary["provider"] = std::string(provider_id);
  summary["endpoint"] = std::string(endpoint);
  summary["model"] = text_or_empty(value::get(payload, "model"));
  // Key and source fall back separately, so a route with a key but no source still shows its key.
  summary["route_key"] = route != nullptr && !route->route_key.empty() ? route->route_key : "LOCAL_DEFAULT";
  summary["route_source"] = route != nullptr && !route->source.empty() ? route->source : "LOCAL_DEFAULT";
  // The marker keeps a payload without the field apart from one that says false.
  summary["stream"] = stream != nullptr ? *stream : Json("(absent)");
  summary["message_count"] = count;
  summary["message_roles"] = std::move(roles);
  summary["content_part_types"] = std::move(part_types);
  summary["has_reference_image"] = !reference.empty();
  summary["image_transport"] = transport_of(reference);
  // Measured, never scanned: a data URL of many megabytes costs nothing here.
  summary["image_url_length"] = static_cast<std::int64_t>(text::cp_length(reference));
  return summary;
}

void three_d_log_chat_request(const AgentServices& s, const ThreeDJobContext& context, std::string_view endpoint,
                              const Json& payload, std::string_view reference, std::string_view provider_id,
                              std::string_view phase) {
  const Json summary = three_d_chat_request_summary(endpoint, payload, reference, provider_id, phase, context.route_ptr());
  s.console("[GRSAI 3D CHAT] request " + json::dump(summary));
  s.console("[3D MODEL ROUTE] route=" + summary["route_key"].get<std::string>() + " provider=" + std::string(provider_id) +
            " model=" + summary["model"].get<std::string>() + " source=" + summary["route_source"].get<std::string>());
  // This only warns, and the caller still posts the request. The reference is cut to 24 code
  // points to keep most of a local path off the console.
  if (summary["image_transport"] == "invalid_transport") {
    s.console(
        "[GRSAI 3D CHAT] WARNING = reference image is not a data/http URL (received a bare path). The provider will "
        "reject this with HTTP 400. prefix=" +
        value::repr(Json(text::cp_cut(reference, 24))));
  }
  diagnostics::runtime_diagnostic_write(s.runtime_log, "THREE_D_CHAT_REQUEST", summary);
}

void three_d_log_chat_failure(const AgentServices& s, const http::ClientResponse& reply) {
  // Redacted once and used for both outputs, so the console and the diagnostic record carry the
  // same text of limited length.
  const std::string body = redact::redact_secrets(text::sanitize_utf8(reply.body), 1500);
  const Json summary = {{"response_status", reply.status},
                        {"response_body", body},
                        {"response_content_type", reply.headers.value_or("content-type", "")}};
  s.console("[GRSAI 3D CHAT] FAILED_REASON = HTTP_" + std::to_string(reply.status) + " | body = " + body);
  diagnostics::runtime_diagnostic_write(s.runtime_log, "THREE_D_CHAT_RESPONSE_ERROR", summary);
}

}  // namespace morvat::three_d
