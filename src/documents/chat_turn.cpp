/*
 * Answers one chat turn in a single reply, either with text from the chat model or with a
 * generated picture. Both modes share one path: trace the request, save the user message, produce
 * the assistant message, save it, then trace and return the result. ChatServices supplies the
 * clock and the dependency bundles for the upstream calls. Since the text path sees the new
 * question only through the conversation, the user message has to be appended before the reply is
 * asked for.
 */
#include "documents/chat_turn.hpp"

#include <cmath>
#include <memory>
#include <utility>

#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "diagnostics/generation_trace.hpp"
#include "documents/chat_messages.hpp"
#include "generation/image_saver.hpp"
#include "http/binding.hpp"
#include "http/client.hpp"
#include "media/references.hpp"
#include "models/settings.hpp"
#include "providers/answers.hpp"

namespace morvat::documents {

namespace {

// `key` of workflow_params as text when it is not empty, else `fallback`.
std::string param_text(const Json& params, std::string_view key, std::string_view fallback = "") {
  const Json* v = value::get(params, key);
  return v && value::truthy(*v) ? value::text_form(*v) : std::string(fallback);
}

// Collects what the client asked for, before any fallback changes it. The picture count comes from
// generation_count, or from requested_count when that is absent or empty, else it is 1:
// {"requested_count": 2} gives 2 and {} gives 1. A generation_count that is not empty yet not
// truthy gives 1 without a look at requested_count.
Json request_received_fields(const models::ChatRequest& req, const Json& wp, std::int64_t sources) {
  Json f = Json::object();
  f["mode"] = req.mode;
  f["task_type"] = param_text(wp, "task_type");
  std::string feature = param_text(wp, "remote_feature");
  if (feature.empty()) feature = req.prompt_mode;
  f["feature"] = feature;
  f["prompt_version"] = param_text(wp, "prompt_version", "BUILT_IN");
  f["config_version"] = param_text(wp, "remote_config_version", "BUILT_IN");
  f["config_source"] = param_text(wp, "remote_config_source", "BUILT_IN");
  f["provider_requested"] = req.provider;
  f["model_requested"] = !req.image_model.empty() ? req.image_model : req.model;
  f["source_image_count"] = sources;
  f["reference_image_count"] = static_cast<std::int64_t>(req.reference_images.size());
  f["category"] = param_text(wp, "category");
  const Json* allow = value::get(wp, "allow_category_change");
  // Null when the client sent nothing, so the trace can tell a missing choice from an explicit
  // false.
  f["allow_category_change"] = allow ? *allow : Json();
  const Json* count = value::get(wp, "generation_count");
  if (!count || value::is_empty(*count)) count = value::get(wp, "requested_count");
  f["generation_count"] = count && value::truthy(*count) ? *count : Json(1);
  return f;
}

}  // namespace

// The value has no fixed starting point, so it is of use only in differences between two readings.
double ChatServices::now_monotonic_ms() const {
  if (monotonic_ms) return monotonic_ms();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// `start_ms` must come from now_monotonic_ms of the same services. The result is rounded to whole
// milliseconds: 1000.2 to 1250.9 gives 251.
double ChatServices::elapsed_since(double start_ms) const { return std::round(now_monotonic_ms() - start_ms); }

ChatCallDeps ChatServices::chat_call() const {
  // The timeout is read from the settings at this call, so a changed setting applies from the next
  // call on.
  return ChatCallDeps{.client = client, .timeout_seconds = config.settings()->ai_request_timeout, .cancel = cancel};
}

// The wait clock is taken as a whole or not at all: without `now`, the other members of wait_clock
// are ignored as well.
generation::GenerationDeps ChatServices::generation(http::Context& trace_context) const {
  return generation::GenerationDeps{.config = config,
                                    .providers = providers,
                                    .client = client,
                                    .trace_log = trace_log,
                                    .trace_context = trace_context,
                                    .adapters = adapters,
                                    .cancel = nullptr,
                                    .clock = wait_clock.now ? wait_clock : providers::steady_wait_clock(),
                                    .console = console};
}

// `request` only selects the endpoint; the words sent to the model come from `conversation`, which
// must already hold the new user message. The stored model name is the resolved one, which may
// differ from the name requested.
Json chat_text_reply(const ChatServices& services, const models::ChatRequest& request, const Json& conversation) {
  const auto settings = services.config.settings();
  const ChatEndpoint endpoint = resolve_chat_endpoint(services.providers, request.provider, request.model, request.ms_model);
  Json messages = upstream_history_messages(services.config.locations(), conversation, settings->max_history_messages,
                                            settings->system_prompt);
  const auto answer = post_chat_completion(services.chat_call(), endpoint, chat_request_body(endpoint, std::move(messages)));
  const Json raw = chat_answer_document(answer);  // a 2xx body that is no JSON fails the turn (500)
  return assistant_text_message(services.conversations, providers::text_from_chat_response(raw),
                                endpoint.target.model, chat_answer_usage(raw));
}

http::Response chat_turn(http::Request& request, const ChatServices& services) {
  http::Binder b(request);
  auto body = b.body<models::ChatRequest>(
      models::validator<models::ChatRequest>(models::limits_from(*services.config.settings())));
  b.finish();
  models::ChatRequest& req = *body;
  http::Context& context = *request.context;
  const double started = services.now_monotonic_ms();
  Json& wp = req.workflow_params;
  // `wp` refers into the request body, and image generation changes it in place. Replacing a
  // non-object here lets the later code treat it as an object.
  if (!wp.is_object()) wp = Json::object();

  const Json attachments = request_attachments(req);
  const auto sources = static_cast<std::int64_t>(attachments.size());
  // Taken before generation can change `wp`, so both traces show the values as received.
  const Json received = request_received_fields(req, wp, sources);
  diagnostics::generation_trace(services.trace_log, context, "REQUEST_RECEIVED", received);
  Json validated = Json::object();
  // Counted in code points, not bytes: a message of two Chinese characters has length 2, though it
  // takes 6 bytes in UTF-8.
  validated["prompt_length"] = static_cast<std::int64_t>(text::cp_length(req.message));
  for (const char* key : {"source_image_count", "reference_image_count", "feature", "prompt_version",
                          "config_version", "config_source"})
    validated[key] = received[key];
  diagnostics::generation_trace(services.trace_log, context, "PAYLOAD_VALIDATED", validated);

  const std::string user = request_user_id(request);
  Json conversation = open_turn_conversation(services.conversations, user, req);
  // Saved before the slow call, so a turn that fails afterwards still keeps the user's question.
  append_and_save(services.conversations, user, conversation, user_message(services.conversations, req, req.mode));

  const bool image_mode = req.mode == "image";
  auto saved = generation::saved_pictures_in(services.config.locations());
  // Declared before the reply is made, so that it covers the whole span in which a picture exists
  // without a message naming it. `recorded` is set only after the save below; an exception before
  // that leaves it unset, and the noted picture does not stay behind.
  generation::UnlessRecorded unless_recorded{saved};
  Json message = image_mode ? generate_chat_image_reply(services, context, req, wp, media::image_references(attachments),
                                                        started, *saved)
                            : chat_text_reply(services, req, conversation);
  append_and_save(services.conversations, user, conversation, message);
  unless_recorded.recorded = true;

  const std::string task_id = image_mode ? value::get_string(message, "task_id") : std::string();
  diagnostics::generation_trace(services.trace_log, context, "API_RESPONSE_READY", Json{{"status", 200}, {"task_id", task_id}});
  diagnostics::generation_trace(
      services.trace_log, context, "RESPONSE_RETURNED",
      Json{{"status", 200}, {"task_id", task_id}, {"elapsed_ms", static_cast<std::int64_t>(services.elapsed_since(started))}});

  Json reply = Json::object();
  reply["conversation"] = std::move(conversation);
  // Copied, not moved, because the image fields below are still read from `message`.
  reply["message"] = message;
  reply["trace_id"] = context.trace_id;
  if (image_mode) {
    reply["status"] = "success";
    reply["task_id"] = message["task_id"];
    reply["result_url"] = message["result_url"];
    reply["results"] = message["results"];
  }
  return http::Response::json(reply);
}

}  // namespace morvat::documents
