// Image mode of the chat turn: provider and model, the frozen ratio, one generation with at
// most one fallback (same model elsewhere after a refused connection, or the request's remote
// route after an allowed error status), the result check and the save. Every stage is traced.
#include <exception>
#include <optional>
#include <utility>

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "diagnostics/generation_trace.hpp"
#include "documents/chat_turn.hpp"
#include "generation/aspect_ratio.hpp"
#include "generation/error_wording.hpp"
#include "generation/image_saver.hpp"
#include "helpers/protocols.hpp"
#include "helpers/provider_answers.hpp"
#include "http/client.hpp"
#include "media/image.hpp"
#include "media/references.hpp"
#include "providers/lookup.hpp"

namespace morvat::documents {

namespace {

// Prefixes the 502 for a refused call without an alternative, for a failed attempt on the
// same-model alternative, and for other transport failures. A status error of the first attempt is
// worded by image_upstream_failure instead.
constexpr std::string_view kImageCallFailed = "请求上游生图接口失败：";

// An empty name counts as missing: {"name": "", "id": "x"} gives "x", and the fallback is used
// only when both are empty.
std::string label_of(const Json& provider, std::string_view fallback = "") {
  std::string name = value::get_string(provider, "name");
  if (name.empty()) name = value::get_string(provider, "id");
  return name.empty() ? std::string(fallback) : name;
}

// The message a trace or a detail quotes: a client error without its URL, an HTTP error's
// detail, else what().
std::string failure_message(const std::exception& e) {
  if (const auto* c = dynamic_cast<const http::ClientError*>(&e)) return c->message();
  if (const auto* h = dynamic_cast<const Error*>(&e)) {
    return value::is_empty(h->detail()) ? std::string(h->what()) : value::text_form(h->detail());
  }
  return e.what();
}

// Names a JSON value's type for the trace when the answer is not an object. The integer test must
// come before is_number, which is true for integers as well: 1 gives "int", 1.5 gives "float".
std::string python_type_name(const Json& v) {
  if (v.is_null()) return "NoneType";
  if (v.is_string()) return "str";
  if (v.is_boolean()) return "bool";
  if (v.is_number_integer()) return "int";
  if (v.is_number()) return "float";
  if (v.is_array()) return "list";
  return "dict";
}

const Json* member(const Json& obj, std::string_view key) { return value::get(obj, key); }

// Bundles what the stages need for tracing and timing. It holds references to the services and the
// request's context, so it must not outlive the call that builds it.
struct ImageTurn {
  const ChatServices& s;
  http::Context& context;
  double started;

  void trace(std::string_view event, const Json& fields = Json::object()) const {
    diagnostics::generation_trace(s.trace_log, context, event, fields);
  }
  // Measured from the caller's start time, so the figure includes work done before this function
  // and, after a fallback, both attempts. The cast drops any fraction of a millisecond.
  std::int64_t elapsed() const { return static_cast<std::int64_t>(s.elapsed_since(started)); }
  // Takes an exception_ptr so the first failure can still be logged after other calls have been
  // made inside the handler.
  void net_error(std::string_view text, std::exception_ptr e) const {
    s.console(helpers::net_error_line(text, e, "", helpers::proxies_from_environment(s.config.env())));
  }
};

}  // namespace

// Makes one picture and returns the assistant message for it without appending it to a
// conversation; that is left to the caller. The wp object is changed in place (ratio, requested
// model, fallback notes), and those changes remain even when the function throws. A picture is
// handed to saved as soon as it has a local URL.
Json generate_chat_image_reply(const ChatServices& services, http::Context& trace_context,
                               const models::ChatRequest& request, Json& wp, const Json& image_refs,
                               double started_ms, generation::SavedPictures& saved) {
  const ImageTurn turn{services, trace_context, started_ms};
  const auto settings = services.config.settings();

  // Chat and pictures may use different platforms: "modelscope" is replaced by "comfly" here, and
  // image_model takes precedence over the chat model when it is set.
  const std::string requested_provider = request.provider == "modelscope" ? std::string("comfly") : request.provider;
  const std::string requested_model = !request.image_model.empty() ? request.image_model : request.model;
  Json provider = providers::resolve_image_provider(services.providers, requested_provider, requested_model);
  const Json* models_list = member(provider, "image_models");
  // The default comes from the settings unless the platform lists its own models: image_models
  // ["a", "b"] makes it "a", while an empty list or a first entry that is not a string keeps the
  // setting.
  std::string default_model = settings->image_model;
  if (models_list && models_list->is_array() && !models_list->empty() && (*models_list)[0].is_string())
    default_model = (*models_list)[0].get<std::string>();
  std::string model = helpers::selected_model(Json(requested_model), default_model);

  const std::string task_type = [&] {
    const Json* v = member(wp, "task_type");
    return v && value::truthy(*v) ? value::text_form(*v) : std::string();
  }();
  // An explicit role wins over the utility flag, and the primary role is what remains. Within this
  // function the role only feeds the trace and does not steer the provider choice above.
  std::string route_role;
  if (const Json* v = member(wp, "route_role"); v && value::truthy(*v)) route_role = value::text_form(*v);
  else if (const Json* u = member(wp, "utility_route"); u && value::truthy(*u)) route_role = "UTILITY";
  else route_role = "IMAGE_PRIMARY";

  // Falls back to the requested id so the trace never shows an empty platform. That suits the
  // first attempt only; after a refused connection the fields are built by hand, since the
  // requested id would then name the wrong platform.
  auto label_fields = [&](const Json& p) {
    Json f = Json::object();
    f["provider"] = label_of(p, requested_provider);
    std::string id = value::get_string(p, "id");
    f["provider_id"] = id.empty() ? requested_provider : id;
    return f;
  };
  turn.trace("TASK_TYPE_RESOLVED", Json{{"task_type", task_type}});
  turn.trace("PROVIDER_ROLE_RESOLVED", Json{{"provider_role", route_role}});
  {
    Json f = Json::object();
    f["task_type"] = task_type;
    const Json labels = label_fields(provider);
    for (const auto& [k, v] : labels.items()) f[k] = v;
    f["model"] = model;
    f["route_role"] = route_role;
    turn.trace("ROUTE_RESOLVED", f);
  }
  turn.trace("PROVIDER_RESOLVED", label_fields(provider));
  turn.trace("MODEL_RESOLVED", Json{{"model", model}});
  // Masks are left out of the source count but stay in the reference count: roles "source", "" and
  // "Mask" give 2 sources and 3 references, the comparison being made in lower case.
  std::int64_t source_count = 0;
  for (const Json& ref : image_refs) {
    const Json* role = member(ref, "role");
    const std::string r = role && value::truthy(*role) ? text::lower(value::text_form(*role)) : std::string();
    if (r != "mask") ++source_count;
  }
  turn.trace("SOURCE_IMAGES_READY", Json{{"source_image_count", source_count},
                                         {"reference_image_count", static_cast<std::int64_t>(image_refs.size())}});

  const std::string& size = request.size;
  // The request's own ratio takes precedence over the one in wp; the size is passed along to
  // canonical_aspect_ratio together with whichever was found.
  std::string ratio_source = request.aspect_ratio;
  if (ratio_source.empty()) ratio_source = [&] {
    const Json* v = member(wp, "aspect_ratio");
    return v && value::truthy(*v) ? value::text_form(*v) : std::string();
  }();
  const std::string frozen_ratio = generation::canonical_aspect_ratio(ratio_source, size);
  // Without a canonical ratio, wp keeps whatever aspect_ratio it had and no contract is written.
  // With one, the same value goes to wp, to both attempts and to the check at saving, so these
  // cannot disagree.
  if (!frozen_ratio.empty()) {
    wp["aspect_ratio"] = frozen_ratio;
    wp["aspect_ratio_contract"] = generation::USER_ASPECT_RATIO_HARD_OVERRIDE_V1;
  }
  // Recorded before the first attempt and left alone by the fallbacks, so wp keeps what was asked
  // for while the returned message names the model that delivered. The model here is the selected
  // one, not the raw request field.
  wp["requested_provider_id"] = requested_provider;
  wp["requested_model"] = model;

  {
    Json f = label_fields(provider);
    f["model"] = model;
    f["elapsed_ms"] = turn.elapsed();
    turn.trace("PROVIDER_CALL_START", f);
  }
  const auto deps = services.generation(trace_context);
  // Only platform and model vary between attempts; prompt, size, quality, references and ratio
  // stay fixed. Since wp is captured by reference, a second attempt sees the provider_fallback
  // note written just before it.
  auto attempt = [&](const Json& p, const std::string& m) {
    return generation::generate_ai_image(deps, request.message, size, request.quality, m, image_refs,
                                         value::get_string(p, "id"), wp, frozen_ratio);
  };

  generation::ImageAnswer answer;
  try {
    answer = attempt(provider, model);
    Json f = label_fields(provider);
    f["model"] = model;
    f["response_received"] = true;
    f["elapsed_ms"] = turn.elapsed();
    turn.trace("PROVIDER_CALL_END", f);
  } catch (const http::ClientError& e) {
    // Kept for the console line, which is written after further calls inside this handler.
    const auto first_error = std::current_exception();
    // Only a refused connection moves to another platform with the same model. After a time-out or
    // a broken read the request may already have arrived and be at work, so those end in the last
    // branch without a second try.
    if (e.kind() == http::ClientError::Kind::Refused) {
      turn.trace("PROVIDER_CALL_END", Json{{"response_received", false},
                                           {"exception_type", diagnostics::exception_type_name(e)},
                                           {"exception_message", failure_message(e)},
                                           {"elapsed_ms", turn.elapsed()}});
      auto fallback = providers::resolve_image_provider_fallback(services.providers, provider, model);
      if (!fallback) {
        turn.net_error("对话生图连接失败且无同模型备用平台 model=" + model, first_error);
        throw Error(502, std::string(kImageCallFailed) + e.message());
      }
      Json note = Json::object();
      note["from_provider_id"] = value::get_string(provider, "id");
      note["from_model"] = model;
      note["reason"] = "connection_failed";
      note["to_provider_id"] = value::get_string(*fallback, "id");
      note["to_model"] = model;
      // Written before the second attempt, so the note stays in wp whether or not that attempt
      // succeeds.
      wp["provider_fallback"] = note;
      services.console("[image-provider-fallback] model=" + model + " from=" + value::get_string(provider, "id") +
                       " to=" + value::get_string(*fallback, "id") + " reason=connection_failed");
      try {
        // Failure here is final: no third platform is tried, and the detail quotes the second
        // error rather than the first.
        answer = attempt(*fallback, model);
      } catch (const http::ClientError& e2) {
        turn.trace("PROVIDER_CALL_END", Json{{"response_received", false},
                                             {"fallback", true},
                                             {"exception_type", diagnostics::exception_type_name(e2)},
                                             {"exception_message", failure_message(e2)},
                                             {"elapsed_ms", turn.elapsed()}});
        turn.net_error("对话生图备用平台网络/TLS错误 model=" + model, std::current_exception());
        throw Error(502, std::string(kImageCallFailed) + e2.message());
      }
      // From here on the platform that delivered is the one named in the trace and passed to the
      // save. The model is unchanged, as this fallback keeps it.
      provider = *fallback;
      Json f = Json::object();
      f["provider"] = label_of(provider);
      f["provider_id"] = value::get_string(provider, "id");
      f["model"] = model;
      f["response_received"] = true;
      f["fallback"] = true;
      f["elapsed_ms"] = turn.elapsed();
      turn.trace("PROVIDER_CALL_END", f);
    } else if (e.kind() == http::ClientError::Kind::Status) {
      const int status = e.status();
      const std::string error_text = e.body();
      turn.trace("PROVIDER_CALL_END", Json{{"response_received", false},
                                           {"http_status", status},
                                           {"exception_type", diagnostics::exception_type_name(e)},
                                           {"exception_message", failure_message(e)},
                                           {"elapsed_ms", turn.elapsed()}});
      // Builds the user's error from the first attempt, and only when it is needed. The model is
      // captured by reference, so this must be called before model is switched to the fallback's.
      auto first_failure = [&] { return generation::image_upstream_failure(status, error_text, size, model); };
      // This marker lives in wp rather than in a local, so a later call given the same wp does not
      // try the remote route again.
      const Json* attempted = member(wp, "_remote_fallback_attempted");
      std::optional<std::pair<Json, std::string>> target;
      // Three conditions in order: not attempted yet, a remote target exists, and the policy
      // accepts this status and error text. The first one that fails ends the turn with the first
      // attempt's error. The target is dereferenced further down only because all three have held
      // by then.
      bool applies = !(attempted && value::truthy(*attempted));
      if (applies) {
        target = providers::remote_fallback_provider(services.providers, wp);
        applies = target.has_value();
      }
      if (applies) applies = providers::remote_fallback_policy_allows(wp, status, error_text);
      if (!applies) throw first_failure();
      const Json fb_provider = target->first;
      const std::string fb_model = target->second;
      // Set before the attempt, so a remote attempt that throws still counts as used.
      wp["_remote_fallback_attempted"] = true;
      Json note = Json::object();
      note["from_provider_id"] = value::get_string(provider, "id");
      note["from_model"] = model;
      note["to_provider_id"] = value::get_string(fb_provider, "id");
      note["to_model"] = fb_model;
      note["reason"] = "remote_policy";
      note["status"] = status;
      wp["provider_fallback"] = note;
      turn.trace("PROVIDER_FALLBACK_START", Json{{"from_provider", value::get_string(provider, "id")},
                                                 {"to_provider", value::get_string(fb_provider, "id")},
                                                 {"status", status}});
      try {
        // Whatever goes wrong on the remote route, the user is told about the first failure, and
        // the second one is left in the trace. The same-model fallback above does the opposite.
        answer = attempt(fb_provider, fb_model);
      } catch (const std::exception& e2) {
        turn.trace("PROVIDER_FALLBACK_FAIL", Json{{"exception_type", diagnostics::exception_type_name(e2)},
                                                  {"exception_message", failure_message(e2)}});
        throw first_failure();
      }
      // Both change here, unlike after a refused connection: the save options and the stored
      // message then carry the remote model.
      provider = fb_provider;
      model = fb_model;
      const Json* name = member(provider, "name");
      turn.trace("PROVIDER_FALLBACK_SUCCESS",
                 Json{{"provider", name && value::truthy(*name) ? *name : (provider.contains("id") ? provider["id"] : Json())},
                      {"model", model}});
    } else {
      turn.trace("PROVIDER_CALL_END", Json{{"response_received", false},
                                           {"exception_type", diagnostics::exception_type_name(e)},
                                           {"exception_message", failure_message(e)},
                                           {"elapsed_ms", turn.elapsed()}});
      turn.net_error("对话生图 网络/TLS错误 model=" + model, first_error);
      throw Error(502, std::string(kImageCallFailed) + e.message());
    }
  } catch (const std::exception& e) {
    // Reached only from the first attempt, because a throw inside the ClientError handler skips
    // its sibling handlers. The error is passed on as it is, keeping its own status and detail.
    turn.trace("PROVIDER_CALL_END", Json{{"response_received", false},
                                         {"exception_type", diagnostics::exception_type_name(e)},
                                         {"exception_message", failure_message(e)},
                                         {"elapsed_ms", turn.elapsed()}});
    throw;
  }

  // The result check.
  Json& image = answer.image;
  // Traced before the check, so a rejected answer still leaves its shape behind: an object shows
  // its "type" member or "None", anything else its type name.
  if (image.is_object()) {
    const Json* t = member(image, "type");
    turn.trace("RESULT_PARSE_START", Json{{"response_type", t ? value::text_form(*t) : std::string("None")}});
  } else {
    turn.trace("RESULT_PARSE_START", Json{{"response_type", python_type_name(image)}});
  }
  const std::string type = value::get_string(image, "type");
  const Json* image_value = member(image, "value");
  // Accepts only {"type": "b64" or "url"} with a non-empty value; {"type": "url", "value": ""} is
  // refused. Everything below relies on this, since image is then an object and image_value is not
  // null.
  if (!image.is_object() || (type != "b64" && type != "url") || !image_value || value::is_empty(*image_value)) {
    turn.trace("RESULT_PARSE_FAIL", Json{{"exception_type", "InvalidImageData"},
                                         {"exception_message", "Provider 返回中没有可识别的图片数据"}});
    throw Error(502, "RESULT_PARSE_FAILED: Provider 返回中没有可识别的图片数据");
  }
  // The trace gets the length of the value and not the value, which for b64 is the whole picture.
  // The length counts code points, not bytes.
  turn.trace("RESULT_PARSE_SUCCESS",
             Json{{"response_type", image["type"]},
                  {"value_length", static_cast<std::int64_t>(text::cp_length(value::text_form(*image_value)))}});

  turn.trace("RESULT_SAVE_START");
  // Stays empty except for a material colour edit, whose result is to match its source picture's
  // size. An empty value also means "unknown" in the metadata trace below.
  std::string target_size;
  if (task_type == "MATERIAL_COLOR_EDIT") {
    const Json* source = nullptr;
    for (const Json& ref : image_refs) {
      const Json* role = member(ref, "role");
      const std::string r = role && value::truthy(*role) ? text::lower(value::text_form(*role)) : std::string();
      // The first reference that is not a mask sets the size: for roles "mask", "source", "source"
      // it is the second. With masks alone, source stays null and nothing is measured.
      if (r != "mask") {
        source = &ref;
        break;
      }
    }
    try {
      if (source) target_size = media::image_dimensions_from_reference(services.config.locations(), *source);
    } catch (const media::ImageShortage&) {
      // The answer is in: without the source's size it is kept at its own.
      services.console("size restoration skipped: source size not measured");
    }
  }
  if (!target_size.empty()) turn.trace("MATERIAL_OUTPUT_TARGET", Json{{"input_size", target_size}});

  // Carries the platform and model that delivered, not those requested, together with the frozen
  // ratio. The requested size and the measured target_size travel as separate fields.
  generation::ImageSaveOptions options;
  options.prefix = "chat_";
  options.size = size;
  options.quality = request.quality;
  options.expected_aspect_ratio = frozen_ratio;
  options.provider_name = label_of(provider);
  options.model = model;
  options.target_size = target_size;
  const generation::MediaSaveDeps save_deps{services.config, services.client, services.console, services.cancel,
                                                 services.own_port()};
  std::string local_url;
  try {
    local_url = generation::save_ai_image_to_output(save_deps, image, options);
  } catch (const Error& e) {
    const std::string detail = failure_message(e);
    turn.trace("RESULT_SAVE_FAIL",
               Json{{"exception_type", diagnostics::exception_type_name(e)}, {"exception_message", detail}});
    // No thread, descriptor or memory for the picture's steps: refused as such, not the result's fault.
    if (e.status() == 503) throw;
    throw Error(502, "RESULT_SAVE_FAILED: " + detail);
  } catch (const std::exception& e) {
    turn.trace("RESULT_SAVE_FAIL",
               Json{{"exception_type", diagnostics::exception_type_name(e)}, {"exception_message", failure_message(e)}});
    throw Error(502, "RESULT_SAVE_FAILED: " + failure_message(e));
  }
  // An empty URL counts as a failed save, so saved never records one and no message points at
  // nothing.
  if (local_url.empty()) {
    turn.trace("RESULT_SAVE_FAIL",
               Json{{"exception_type", "EmptyLocalUrl"}, {"exception_message", "local result URL is empty"}});
    throw Error(502, "RESULT_SAVE_FAILED: local result URL is empty");
  }
  // Must come right after the save: if a later step throws, the picture is already on record and
  // the caller can remove it.
  saved.stored(local_url, generation::image_value(image));
  turn.trace("RESULT_SAVE_SUCCESS", Json{{"local_url", local_url}});
  {
    auto present = [&](std::string_view key) { return member(image, key); };
    auto or_text = [&](std::string_view key, std::string_view fallback) -> Json {
      const Json* v = present(key);
      return v ? *v : Json(fallback);
    };
    Json f = Json::object();
    f["input_size"] = target_size.empty() ? std::string("unknown") : target_size;
    f["provider_output_size"] = or_text("provider_size", "unknown");
    // A three-step choice: the size after post-processing, else the actual size, else "unknown".
    if (const Json* v = present("postprocess_size")) f["postprocess_size"] = *v;
    else f["postprocess_size"] = or_text("actual_size", "unknown");
    f["saved_result_size"] = or_text("actual_size", "unknown");
    const Json* saved_mime = present("saved_mime");
    const Json* mime = present("mime_type");
    f["output_mime"] = saved_mime && value::truthy(*saved_mime) ? *saved_mime
                       : mime && value::truthy(*mime)           ? *mime
                                                                : Json("unknown");
    f["jpeg_quality"] = or_text("jpeg_quality", "not-reencoded");
    f["color_conversion"] = or_text("color_conversion", "none");
    const Json* resized = present("resize_applied");
    // A missing flag is written as false, so the field is a boolean in every trace.
    f["resize_applied"] = resized && value::truthy(*resized);
    turn.trace("RESULT_OUTPUT_METADATA", f);
  }
  turn.trace("LOCAL_URL_CREATED", Json{{"local_url", local_url}});
  turn.trace("RESULT_PERSISTED", Json{{"local_url", local_url}});

  // A task id sent by the client is kept, so that it can match the result to its own task;
  // otherwise a new one is drawn from the store.
  std::string task_id;
  if (const Json* v = member(wp, "client_task_id"); v && value::truthy(*v)) task_id = value::text_form(*v);
  else task_id = services.conversations.id();
  const Json* mime = member(image, "mime_type");
  const Json* actual = member(image, "actual_size");
  const std::string actual_size = actual && value::truthy(*actual) ? value::text_form(*actual) : std::string();
  Json result = Json::object();
  result["url"] = local_url;
  result["mime"] = mime && value::truthy(*mime) ? value::text_form(*mime) : std::string("image/jpeg");
  result["type"] = type;
  result["actual_size"] = actual_size;

  Json m = Json::object();
  m["id"] = services.conversations.id();
  m["role"] = "assistant";
  // This type is what upstream_message_from_record tests: picture messages are left out of the
  // history sent to the chat model.
  m["type"] = "image";
  // Holds the prompt that led to the picture, as there is no reply text.
  m["content"] = request.message;
  m["image_url"] = local_url;
  m["result_url"] = local_url;
  m["task_id"] = task_id;
  m["trace_id"] = trace_context.trace_id;
  m["status"] = "success";
  m["results"] = Json::array({result});
  m["created_at"] = services.conversations.now();
  m["model"] = model;
  m["size"] = size;
  m["actual_size"] = actual_size;
  const Json* usage = answer.raw.is_object() ? member(answer.raw, "usage") : nullptr;
  // Null when the raw answer is no object or has no usage, so the key is present either way.
  m["raw_usage"] = usage ? *usage : Json();
  // Copied only when it holds something; otherwise the message lacks the key.
  if (const Json* ddc = member(wp, "design_direction_context"); ddc && value::truthy(*ddc))
    m["design_direction_context"] = *ddc;
  return m;
}

}  // namespace morvat::documents
