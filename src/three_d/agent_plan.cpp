/*
 * Turns a modelling request and its reference picture into a checked plan by asking the chat
 * provider. One entry point yields a geometry plan, the other a plan that carries a Blender
 * script. Both make a picture URL, log and post the request, retry transport failures, parse the
 * reply and ask for up to two repairs when it is unusable. Stage labels go to the job record
 * through the context, and replies are saved in the job's logs folder when its paths are known.
 * Cancellation leaves as AgentCancelled, and a reply beyond repair ends as AgentFailure.
 */
#include "three_d/agent_plan.hpp"

#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

#include "core/files.hpp"
#include "core/numbers.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "http/client.hpp"
#include "media/references.hpp"
#include "providers/lookup.hpp"
#include "three_d/agent_chat.hpp"
#include "three_d/agent_evidence.hpp"
#include "three_d/agent_prompts.hpp"
#include "three_d/agent_reply.hpp"
#include "three_d/geometry_plan.hpp"
#include "three_d/quality.hpp"

namespace morvat::three_d {

namespace {

// Gives three attempts in all. The number also appears as the total in the retry label shown on
// the job.
constexpr int kMaxPlanRetries = 2;  // retries after the first attempt of the phase-1 request

std::string join(const std::vector<std::string>& names) { return text::join(names, ", "); }

double seconds_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Ends with a cancel check even when there is nothing to wait for, so the caller does not start
// another attempt for a cancelled job. Without a sleep function in the services it polls the flag
// every 20 ms.
void pause(const AgentServices& s, double seconds, const ThreeDJobContext& context) {
  if (seconds > 0) {
    if (s.clock.sleep) {
      s.clock.sleep(std::chrono::duration<double>(seconds), context.cancel);
    } else {
      const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
      while (std::chrono::steady_clock::now() < until && !context.cancelled()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  context.throw_if_cancelled();
}

// A job file the Parts let fail silently.
void write_quietly(const fs::path& path, std::string_view text) {
  // Only system errors are swallowed, which includes the file-system ones. Anything else, such as
  // a failed allocation, still reaches the caller.
  try {
    files::write_atomic(path, text);
  } catch (const std::system_error&) {
  }
}

// Appends one line to the retry log; file-system failures are ignored.
void append_line(const fs::path& folder, std::string_view name, const std::string& line) {
  // The error code is not examined because a missing folder makes the open below fail, and then
  // the line is dropped. Binary mode keeps the line end a single byte on each platform.
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::ofstream out(folder / name, std::ios::app | std::ios::binary);
  if (out) out << line << '\n';
}

// Decides what the planners post again: only errors that carry a transport kind. Cancellation is
// excluded whatever transport it carries.
bool is_transport_failure(const http::ClientError& e) {
  return e.kind() != http::ClientError::Kind::Cancelled && e.transport() != http::ClientError::Transport::None;
}

void record_plan_event(const AgentServices& s, const ThreeDJobContext& context, const Json& event,
                       std::string_view section) {
  // The file in the job's folder needs known paths, while the runtime diagnostic is written for
  // calls outside a job as well.
  if (context.paths) append_line(context.paths->logs, "geometry_plan_transport_retries.jsonl", json::dump(event));
  diagnostics::runtime_diagnostic_write(s.runtime_log, section, event);
}

Json image_message(std::string_view system, std::string user_text, const std::string& ref_url) {
  return Json::array(
      {Json{{"role", "system"}, {"content", std::string(system)}},
       Json{{"role", "user"},
            {"content", Json::array({Json{{"type", "text"}, {"text", std::move(user_text)}},
                                     Json{{"type", "image_url"}, {"image_url", Json{{"url", ref_url}}}}})}}});
}

Json instruction_of(std::string_view task_type, const models::ThreeDModelingRequest& request) {
  // Known dimensions that are not an object are sent as {}, so the prompt has the same shape for
  // each request.
  return Json{{"task_type", std::string(task_type)},
              {"product_category", request.product_category},
              {"known_dimensions", request.known_dimensions.is_object() ? request.known_dimensions : Json::object()},
              {"quality", three_d_normalize_quality(Json(request.quality))},
              {"prompt", request.prompt}};
}

// Called from a catch block to produce the error text that the next repair attempt quotes. It
// throws instead when the call was cancelled or the job's flag is set, so a cancelled job does not
// go on as if one attempt had merely failed.
std::string failed_call_text(const std::exception& e, const ThreeDJobContext& context, int attempt, std::size_t limit) {
  if (const auto* ce = dynamic_cast<const http::ClientError*>(&e);
      ce != nullptr && ce->kind() == http::ClientError::Kind::Cancelled) {
    throw AgentCancelled();
  }
  context.throw_if_cancelled();
  return "repair attempt " + std::to_string(attempt) + ": provider call failed: " + redact::redact_secrets(e.what(), limit);
}

// The verdict on one reply. Either `plan` is set and `missing` is empty, or `plan` is null and the
// other two say why, ready to be quoted in a repair request.
struct Evaluation {
  Json plan;  // null unless accepted
  std::string last_error;
  std::vector<std::string> missing;
};

Evaluation evaluate_geometry_reply(const ThreeDJobContext& context, std::string_view text) {
  const AgentPlanParse parsed = three_d_parse_agent_plan(text);
  // The checks below see the normalised plan, not the raw reply. When nothing could be parsed the
  // result stays null, and all eight required names are then reported missing.
  Json result = parsed.plan ? three_d_normalize_geometry_plan(*parsed.plan) : Json();
  Evaluation e;
  e.missing = three_d_geometry_plan_missing_fields(result);
  // The geometry rules run only on a plan that has its required fields, since they look at the
  // content of a complete structure.
  const std::vector<std::string> skill_errors =
      e.missing.empty() ? validate_geometry_plan(result) : std::vector<std::string>{};
  if (context.paths && result.is_object()) {
    const Json* schema = value::get(result, "schema_version");
    const Json* skill = value::get(result, "geometry_skill_version");
    // This record is only evidence, so a system error while writing it must not cost the job an
    // otherwise usable plan.
    try {
      write_json(context.paths->plan / "geometry_skill_validation.json",
                 Json{{"valid", skill_errors.empty()},
                      {"errors", skill_errors},
                      {"schema_version", schema != nullptr ? *schema : Json()},
                      {"skill_version", skill != nullptr ? *skill : Json()}});
    } catch (const std::system_error&) {
    }
  }
  // Rule violations join the missing fields under a prefix. That one list then both blocks
  // acceptance and tells the repair request what to mend.
  for (const std::string& error : skill_errors) e.missing.push_back("geometry_skill:" + error);
  if (result.is_object() && e.missing.empty()) {
    e.plan = std::move(result);
  } else {
    // A parse error is preferred because it names the cause, where the field list of an unparsed
    // reply would merely repeat every required name.
    e.last_error = !parsed.error.empty() ? parsed.error : "missing required fields: " + join(e.missing);
  }
  return e;
}

// The job's reference picture as a URL the provider can read, at most 1536 pixels on its longer
// side ("" when there is none).
std::string reference_url(const AgentServices& s, std::string_view reference) {
  return media::media_reference_to_url(s.config.locations(), Json(std::string(reference)), 1536, s.console);
}

}  // namespace

// All attempts share one time budget: the deadline is fixed before the first post, and each
// attempt gets only what is left. Transport failures are tried up to three times, and other errors
// leave at once. When attempts run out the last ClientError is rethrown. When the budget is gone
// before an attempt can start, PlanTimeoutExhausted is thrown instead.
std::string three_d_post_v2_plan_with_retries(const AgentServices& s, const ThreeDJobContext& context,
                                              const Json& payload, const http::HeaderList& headers,
                                              std::string_view chat_base, double timeout) {
  const std::string endpoint = std::string(chat_base) + "/chat/completions";
  const auto started = s.clock.now();
  // A negative timeout counts as zero. The loop then stops at its first time check, and no request
  // is sent.
  const auto deadline = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(std::max(0.0, timeout)));
  const int max_attempts = kMaxPlanRetries + 1;
  // Builds the fields shared by the retry records. The back-off starts as 0 and is overwritten for
  // a scheduled retry, and next_attempt appears in that kind of record only.
  auto event = [&](std::string_view name, int attempt, std::chrono::steady_clock::time_point attempt_started,
                   std::string_view type) {
    const auto now = s.clock.now();
    Json e = Json::object();
    e["event"] = std::string(name);
    e["task_id"] = context.task_id;
    e["attempt"] = attempt;
    if (name == "retry_scheduled") e["next_attempt"] = attempt + 1;
    e["endpoint"] = endpoint;
    e["elapsed_seconds"] = num::round_half_even(seconds_between(started, now), 3);
    e["attempt_elapsed_seconds"] = num::round_half_even(seconds_between(attempt_started, now), 3);
    e["exception_type"] = std::string(type);
    e["backoff_seconds"] = 0;
    e["final_retry_exhaustion"] = name == "retry_exhausted";
    return e;
  };

  for (int attempt = 1; attempt <= max_attempts; ++attempt) {
    // Tested before the time budget, so a job cancelled near its deadline is reported as cancelled
    // and not as timed out.
    context.throw_if_cancelled();
    const double remaining = seconds_between(s.clock.now(), deadline);
    if (remaining <= 0) break;
    const auto attempt_started = s.clock.now();
    try {
      std::string reply = three_d_post_chat(s, payload, headers, chat_base, remaining, context);
      if (attempt > 1) {
        record_plan_event(s, context, event("retry_succeeded", attempt, attempt_started, ""),
                          "THREE_D_V2_PLAN_RETRY_SUCCEEDED");
      }
      return reply;
    } catch (const http::ClientError& e) {
      if (!is_transport_failure(e)) throw;
      const std::string type = http::to_string(e.transport());
      // Past the deadline another attempt would be pointless, and rethrowing here keeps the real
      // transport error instead of the general timeout.
      if (attempt >= max_attempts || s.clock.now() >= deadline) {
        Json record = event("retry_exhausted", attempt, attempt_started, type);
        record["error"] = redact::redact_secrets(e.what(), 500);
        record_plan_event(s, context, record, "THREE_D_V2_PLAN_RETRY_EXHAUSTED");
        throw;
      }
      // The wait doubles with each failure and is cut to the time left. With a base of 2 s it is 2
      // s after the first failure and 4 s after the second. If only 3 s remain it is 3 s, and the
      // next pass then finds the budget spent.
      const double backoff = std::min(s.timeouts.plan_retry_backoff_seconds * static_cast<double>(1 << (attempt - 1)),
                                      std::max(0.0, seconds_between(s.clock.now(), deadline)));
      Json record = event("retry_scheduled", attempt, attempt_started, type);
      record["backoff_seconds"] = num::round_half_even(backoff, 3);
      record["error"] = redact::redact_secrets(e.what(), 500);
      record_plan_event(s, context, record, "THREE_D_V2_PLAN_RETRY");
      // `attempt` is the one that just failed, which equals the number of the coming retry: the
      // first failure shows 1/2.
      context.update(Json{{"stage_label", std::string(prompts::LABEL_PLAN_RETRY_V2) + std::to_string(attempt) + "/" +
                                              std::to_string(kMaxPlanRetries) + "）"},
                          {"planning_retry_attempt", attempt}});
      pause(s, backoff, context);
    }
  }
  // Reached only through the break above, because the last attempt either returns or throws. No
  // attempt was running at this point, hence the zero attempt time.
  Json record = event("retry_exhausted", max_attempts, s.clock.now(), "PlanningBudgetExceeded");
  record["attempt_elapsed_seconds"] = 0;
  record["error"] = "THREE_D_PLAN_TIMEOUT_EXHAUSTED";
  record_plan_event(s, context, record, "THREE_D_V2_PLAN_RETRY_EXHAUSTED");
  throw PlanTimeoutExhausted();
}

// Asks the provider to mend the form of an earlier reply. The request holds text only, without the
// picture, and a transport failure is not retried here: it goes to the caller, which counts it as
// one spent repair.
std::string three_d_phase_json_repair(const AgentServices& s, const ThreeDJobContext& context, std::string_view raw_text,
                                      std::string_view parse_error, const std::vector<std::string>& missing,
                                      std::string_view phase) {
  const AgentCall call = agent_call(s, context);
  std::vector<std::string> required;
  // Taken from the same table that the field check reads, so the prompt cannot ask for other
  // fields than the check demands.
  for (auto name : THREE_D_GEOMETRY_REQUIRED_FIELDS) required.emplace_back(name);
  const std::string system = std::string(prompts::PHASE_REPAIR_SYSTEM_LEAD) + join(required);
  // The reply is cut to 140000 code points, which bounds the size of the request. The tail of a
  // longer reply is not sent.
  const std::string user = "Phase=" + std::string(phase) + ". Parse error: " + std::string(parse_error) +
                           ". Missing fields: " + join(missing) +
                           ".\nFix only fences, prose, trailing commas, control characters and escaping.\nAGENT "
                           "RESPONSE:\n" +
                           text::cp_cut(raw_text, 140000);
  Json body = Json::object();
  body["model"] = call.connection.model;
  body["messages"] = Json::array({Json{{"role", "system"}, {"content", system}}, Json{{"role", "user"}, {"content", user}}});
  body["response_format"] = Json{{"type", "json_object"}};
  body["stream"] = false;
  three_d_log_chat_request(s, context, call.connection.chat_base + "/chat/completions", body, "", call.settings.provider,
                           "JSON_REPAIR");
  // Each repair gets the full plan timeout again and does not draw on what the first request left
  // over.
  return three_d_post_chat(s, body, call.connection.headers, call.connection.chat_base, s.timeouts.plan_timeout, context);
}

Json three_d_phase_parse_json(const AgentServices& s, const ThreeDJobContext& context, std::string_view raw_text,
                              std::string_view phase) {
  // A reply that passes at once costs no repair call and leaves the repair counter in the job
  // record untouched.
  Evaluation current = evaluate_geometry_reply(context, raw_text);
  if (!current.plan.is_null()) return std::move(current.plan);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    context.update(Json{{"json_repair_attempts", attempt},
                        {"stage_label", std::string(phase) + std::string(prompts::LABEL_JSON_REPAIR_PHASE) +
                                            std::to_string(attempt) + std::string(prompts::LABEL_OF_TWO)}});
    std::string reply;
    try {
      // Both repairs start from the original reply, not from the previous repair. Only the error
      // and the missing fields follow the newest result.
      reply = three_d_phase_json_repair(s, context, raw_text, current.last_error, current.missing, phase);
    } catch (const AgentCancelled&) {
      throw;
    } catch (const std::exception& e) {
      // The failed call uses up the attempt. Its text replaces the last error, while `missing`
      // stays as the last evaluated reply left it.
      current.last_error = failed_call_text(e, context, attempt, 300);
      continue;
    }
    if (context.paths) write_quietly(context.paths->logs / "geometry_plan_repaired_response.txt", reply);
    current = evaluate_geometry_reply(context, reply);
    if (!current.plan.is_null()) return std::move(current.plan);
  }
  throw AgentFailure("THREE_D_AGENT_JSON_INVALID");
}

Json three_d_plan_with_agent(const AgentServices& s, const ThreeDJobContext& context,
                             const models::ThreeDModelingRequest& request, std::string_view reference) {
  const AgentCall call = agent_call(s, context);
  const std::string ref_url = reference_url(s, reference);
  // Stops before anything is sent, since the analysis rests on the picture.
  if (ref_url.empty()) throw AgentFailure("REFERENCE_IMAGE_UNREADABLE");
  const Json instruction = instruction_of("THREE_D_MODELING_REFERENCE_GEOMETRY_ANALYSIS", request);
  Json payload = Json::object();
  payload["model"] = call.connection.model;
  payload["messages"] = image_message(prompts::PHASE1_SYSTEM, std::string(prompts::PHASE1_USER_LEAD) + json::dump(instruction), ref_url);
  payload["response_format"] = Json{{"type", "json_object"}};
  payload["stream"] = false;
  three_d_log_chat_request(s, context, call.connection.chat_base + "/chat/completions", payload, ref_url,
                           call.settings.provider, "PHASE_1_PLANNING");
  const std::string reply = three_d_post_v2_plan_with_retries(s, context, payload, call.connection.headers,
                                                              call.connection.chat_base, s.timeouts.plan_timeout);
  // Saved before parsing, so the reply can still be read when no plan comes of it. Unlike the
  // repaired replies it is written without a guard, and a write error ends the call.
  if (context.paths) files::write_atomic(context.paths->logs / "geometry_plan_raw_response.txt", reply);
  const Json plan = three_d_phase_parse_json(s, context, reply, "geometry");
  // The evaluation normalised the plan without knowing the request. This second pass brings in the
  // product category and the known dimensions, and the phase mark is set last on its result.
  Json normalised = three_d_normalize_geometry_plan(
      plan, Json{{"product_category", request.product_category}, {"known_dimensions", request.known_dimensions}});
  normalised["phase"] = "REFERENCE_GEOMETRY_ANALYSIS";
  return normalised;
}

// Asks for the plan and its Blender script in a single answer. Unlike the geometry path it has no
// shared deadline, checks five basic fields instead of the geometry rules, and gives the platform
// lookup a chance to fail before the request is logged or sent.
Json three_d_plan_with_agent_legacy(const AgentServices& s, const ThreeDJobContext& context,
                                    const models::ThreeDModelingRequest& request, std::string_view reference) {
  const AgentCall call = agent_call(s, context);
  const std::string ref_url = reference_url(s, reference);
  if (ref_url.empty()) throw AgentFailure("REFERENCE_IMAGE_UNREADABLE");
  const Json instruction = instruction_of("THREE_D_MODELING", request);
  const std::string quality = three_d_normalize_quality(Json(request.quality));
  const std::string user = std::string(prompts::V1_USER_LEAD) + std::string(three_d_quality_directive(Json(quality))) +
                           " Request: " + json::dump(instruction);
  Json payload = Json::object();
  payload["model"] = call.connection.model;
  payload["messages"] = image_message(prompts::V1_SYSTEM, user, ref_url);
  payload["response_format"] = Json{{"type", "json_object"}};
  // The platform lookup of the streaming rule: its failure ends the call; every body says
  // "stream": false.
  if (call.settings.provider != "modelscope") (void)providers::get_api_provider(s.providers, call.settings.provider);
  payload["stream"] = false;
  const std::string endpoint = call.connection.chat_base + "/chat/completions";
  three_d_log_chat_request(s, context, endpoint, payload, ref_url, call.settings.provider, "V1_PLANNING");

  std::string reply;
  // At most two posts, each with the full plan timeout, so the call can last about twice that plus
  // the pause. The only back-off ever used is the plain base value, because the second failure is
  // rethrown.
  for (int attempt = 1;; ++attempt) {
    try {
      reply = three_d_post_chat(s, payload, call.connection.headers, call.connection.chat_base, s.timeouts.plan_timeout,
                                context);
      break;
    } catch (const http::ClientError& e) {
      if (!is_transport_failure(e) || attempt >= 2) throw;
      const double backoff = s.timeouts.plan_retry_backoff_seconds * static_cast<double>(1 << (attempt - 1));
      std::string backoff_text;
      num::append_float_repr(backoff_text, backoff);
      s.console("[3D PLAN RETRY] task=" + context.task_id + " attempt=" + std::to_string(attempt) +
                " backoff=" + backoff_text + "s error=" + redact::redact_secrets(e.what(), 200));
      diagnostics::runtime_diagnostic_write(s.runtime_log, "THREE_D_PLAN_RETRY",
                                            Json{{"task_id", context.task_id},
                                                 {"attempt", attempt},
                                                 {"backoff_seconds", backoff},
                                                 {"error", redact::redact_secrets(e.what(), 500)}});
      context.update(Json{{"stage_label", std::string(prompts::LABEL_PLAN_RETRY_V1) + std::to_string(attempt) + "/1）"}});
      pause(s, backoff, context);
    }
  }
  const bool logs_known = context.paths.has_value();
  // Written before parsing, so the text survives a failed recovery. A system error here is
  // ignored.
  if (logs_known) write_quietly(context.paths->logs / "agent_raw_response.txt", reply);

  AgentPlanParse parsed = three_d_parse_agent_plan(reply);
  // An unparsed reply is checked as null, which lists all five names for the repair request.
  std::vector<std::string> missing = three_d_plan_missing_fields(parsed.plan ? *parsed.plan : Json());
  Json plan;
  if (parsed.plan && missing.empty()) {
    plan = std::move(*parsed.plan);
  } else {
    // Only a parse failure is announced here. A plan that parsed but lacks fields goes straight to
    // the repair loop.
    if (!parsed.error.empty()) {
      s.console("[3D JSON RECOVERY] parse failed: " + redact::redact_secrets(parsed.error, 300));
      diagnostics::runtime_diagnostic_write(s.runtime_log, "THREE_D_JSON_RECOVERY",
                                            Json{{"task_id", context.task_id},
                                                 {"parse_error", redact::redact_secrets(parsed.error, 800)},
                                                 {"missing_fields", missing},
                                                 {"raw_saved", logs_known}});
    }
    std::string last_error = !parsed.error.empty() ? parsed.error : "missing required fields: " + join(missing);
    for (int attempt = 1; attempt <= 2 && plan.is_null(); ++attempt) {
      context.update(Json{{"json_repair_attempts", attempt},
                          {"stage_label", std::string(prompts::LABEL_JSON_REPAIR_V1) + std::to_string(attempt) +
                                              std::string(prompts::LABEL_OF_TWO)}});
      s.console("[3D JSON REPAIR] task=" + context.task_id + " attempt=" + std::to_string(attempt));
      diagnostics::runtime_diagnostic_write(s.runtime_log, "THREE_D_JSON_REPAIR",
                                            Json{{"task_id", context.task_id},
                                                 {"attempt", attempt},
                                                 {"error", redact::redact_secrets(last_error, 800)}});
      std::string repaired;
      try {
        // Sends the original reply each time, even after a first repair was refused, together with
        // the newest error and field list.
        repaired = three_d_repair_json_call(s, context, reply, last_error, missing);
      } catch (const AgentCancelled&) {
        throw;
      } catch (const std::exception& e) {
        // A failed call spends the attempt and leaves `missing` as it was. On cancellation the
        // helper throws out of the loop.
        last_error = failed_call_text(e, context, attempt, 200);
        continue;
      }
      if (logs_known) write_quietly(context.paths->logs / "agent_repaired_response.txt", repaired);
      AgentPlanParse again = three_d_parse_agent_plan(repaired);
      // Refreshed from the repaired text, so a second request names what the first repair still
      // lacked.
      missing = three_d_plan_missing_fields(again.plan ? *again.plan : Json());
      if (again.plan && missing.empty()) {
        s.console("[3D JSON RECOVERY] repaired JSON accepted (five required fields present)");
        plan = std::move(*again.plan);
      } else {
        last_error = !again.error.empty() ? again.error : "missing required fields: " + join(missing);
      }
    }
    if (plan.is_null()) {
      const std::string detail = redact::redact_secrets(last_error, 900);
      if (context.paths) {
        write_quietly(context.paths->root / "error.log",
                      "THREE_D_AGENT_JSON_INVALID\njson_repair_attempts=2\nlast_error:\n" + detail + "\n");
      }
      std::error_code ec;
      // Looks on disk because the quiet write does not tell whether it succeeded. The error code
      // form keeps a failed lookup from throwing in place of the agent's own failure.
      const bool repaired_saved =
          logs_known && fs::exists(context.paths->logs / "agent_repaired_response.txt", ec);
      diagnostics::runtime_diagnostic_write(s.runtime_log, "THREE_D_JSON_RECOVERY_FAILED",
                                            Json{{"task_id", context.task_id},
                                                 {"error", detail},
                                                 {"raw_saved", logs_known},
                                                 {"repaired_saved", repaired_saved}});
      throw AgentFailure("THREE_D_AGENT_JSON_INVALID");
    }
  }
  // The field check also accepts a plan whose script stands under `script`. Copying it gives
  // callers one key to read, and the original key stays in the plan.
  if (value::is_empty(value::get(plan, "blender_script"))) {
    const Json* script = value::get(plan, "script");
    plan["blender_script"] = script != nullptr ? *script : Json(nullptr);
  }
  return plan;
}

}  // namespace morvat::three_d
