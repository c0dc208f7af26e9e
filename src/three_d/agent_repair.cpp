/*
 * Asks the chat model to mend its own broken output: JSON that does not parse or lacks fields,
 * scripts that do not compile, and scripts that fail inside Blender. The three request functions
 * build a user message and share one sender, which looks up the agent's settings and connection
 * anew for each request. Two loops drive the script repairs, each with at most two attempts, and
 * feed every reply through the same extraction and compile check. A cancelled job leaves the loops
 * as AgentCancelled, while other request failures use up an attempt. Error text is redacted before
 * it is logged or stored.
 */
#include "three_d/agent_repair.hpp"

#include <chrono>
#include <system_error>

#include "core/files.hpp"
#include "core/numbers.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "http/client.hpp"
#include "three_d/agent_chat.hpp"
#include "three_d/agent_evidence.hpp"
#include "three_d/agent_prompts.hpp"
#include "three_d/runtime_error.hpp"
#include "three_d/script_check.hpp"
#include "three_d/script_paths.hpp"
#include "three_d/script_prepare.hpp"

namespace morvat::three_d {

namespace {

std::string join(const std::vector<std::string>& names) { return text::join(names, ", "); }

// A failed request as the loops record it; a cancelled one ends the loop instead.
std::string failure_text(const std::exception& e, const ThreeDJobContext& context) {
  // The pointer form of dynamic_cast gives null for other exception types, so those fall through
  // to the plain text below. A cancelled transfer arrives as a client error and is turned into
  // AgentCancelled here, which leaves the calling loop from inside its catch block.
  if (const auto* ce = dynamic_cast<const http::ClientError*>(&e); ce != nullptr && ce->kind() == http::ClientError::Kind::Cancelled) {
    throw AgentCancelled();
  }
  // A request can also fail in another way while the job is being cancelled; asking the job again
  // keeps that from being counted as a failed attempt.
  context.throw_if_cancelled();
  return e.what();
}

// Writes a job file; a failure of the file system is ignored (the Parts ask for that).
void write_quietly(const fs::path& path, std::string_view text) {
  // std::filesystem errors derive from std::system_error and are covered too. Any other exception
  // still reaches the caller.
  try {
    files::write_atomic(path, text);
  } catch (const std::system_error&) {
  }
}

Json repair_body(const std::string& model, std::string_view system, std::string user, bool json_mode) {
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = Json::array({Json{{"role", "system"}, {"content", std::string(system)}},
                                  Json{{"role", "user"}, {"content", std::move(user)}}});
  // Only the JSON repair sets this. The script repairs expect Python source back, which a JSON
  // object reply would not be.
  if (json_mode) body["response_format"] = Json{{"type", "json_object"}};
  body["stream"] = false;
  return body;
}

std::string send_text_request(const AgentServices& s, const ThreeDJobContext& context, std::string_view system,
                              std::string user, bool json_mode, std::string_view phase, double timeout) {
  // Comes first because it stops a cancelled job or an unconfigured agent before anything is
  // built, logged or sent, and because the body needs the connection's model name.
  const AgentCall call = agent_call(s, context);
  const Json body = repair_body(call.connection.model, system, std::move(user), json_mode);
  // Logged before sending, so the request is on record even when the call throws.
  three_d_log_chat_request(s, context, call.connection.chat_base + "/chat/completions", body, "", call.settings.provider,
                           phase);
  return three_d_post_chat(s, body, call.connection.headers, call.connection.chat_base, timeout, context, json_mode);
}

// Ends each given line with a newline, so an empty entry becomes a blank line, and puts the script
// last in a Python fence. The views are read only during the call, which lets callers pass
// temporary strings.
std::string fenced_script_message(std::initializer_list<std::string_view> lines, std::string_view script) {
  std::string out;
  for (std::string_view line : lines) {
    out += line;
    out += '\n';
  }
  out += "```python\n";
  out += script;
  out += "\n```";
  return out;
}

// With LABEL_SCRIPT_REPAIR and 1 the result is "建模脚本语法修复中（第 1/2 次）".
std::string of_two(std::string_view label, int n) { return std::string(label) + std::to_string(n) + std::string(prompts::LABEL_OF_TWO); }

// The compile check of a model-written candidate: its report, or the compiler's own refusal (a
// NUL) as the text to repair.
std::optional<std::string> candidate_report(std::string_view candidate, PythonSyntax& syntax) {
  try {
    return three_d_compile_error(candidate, &syntax);
  } catch (const ScriptSourceError& e) {
    // Returned instead of thrown, so a refused candidate costs one attempt like a syntax error
    // does and does not end the loop.
    return std::string(e.what());
  }
}

}  // namespace

// The order matters: cancellation is checked first, then the settings for the job's route, and a
// connection is made only from settings that are configured. Throws AgentNotConfigured otherwise.
AgentCall agent_call(const AgentServices& s, const ThreeDJobContext& context) {
  context.throw_if_cancelled();
  AgentCall call;
  call.settings = three_d_agent_settings(s, context.route_ptr());
  if (!call.settings.configured) throw AgentNotConfigured();
  call.connection = three_d_chat_connection(s, call.settings);
  return call;
}

std::string three_d_repair_json_user_text(std::string_view raw_text, std::string_view parse_error,
                                          const std::vector<std::string>& missing_fields) {
  std::string user(prompts::JSON_REPAIR_USER_HEAD);
  user += parse_error;
  user += '\n';
  if (!missing_fields.empty()) {
    user += prompts::JSON_REPAIR_MISSING_NOTE;
    user += join(missing_fields) + ".";
  }
  user += prompts::JSON_REPAIR_USER_TAIL;
  // The limit counts code points, not bytes, so the size allowed does not depend on the script of
  // the text. A reply of exactly 120000 is sent whole; one of 120001 is cut and gets the
  // truncation note.
  if (text::cp_length(raw_text) > 120000) {
    user += text::cp_cut(raw_text, 120000);
    user += prompts::JSON_REPAIR_TRUNCATED;
  } else {
    user += raw_text;
  }
  return user;
}

std::string three_d_repair_json_call(const AgentServices& s, const ThreeDJobContext& context, std::string_view raw_text,
                                     std::string_view parse_error, const std::vector<std::string>& missing_fields) {
  // Runs under the planning timeout, not one of the two script repair timeouts, and asks for JSON
  // mode.
  return send_text_request(s, context, prompts::JSON_REPAIR_SYSTEM,
                           three_d_repair_json_user_text(raw_text, parse_error, missing_fields), true, "JSON_REPAIR",
                           s.timeouts.plan_timeout);
}

std::string three_d_repair_script_call(const AgentServices& s, const ThreeDJobContext& context, std::string_view script,
                                       std::string_view error_detail) {
  std::string user = fenced_script_message({"The following Blender Python script failed to compile.", "Compile error:",
                                            error_detail, "", prompts::SCRIPT_REPAIR_INSTRUCTION, ""},
                                           script);
  return send_text_request(s, context, prompts::SCRIPT_REPAIR_SYSTEM, std::move(user), false, "SCRIPT_REPAIR",
                           s.timeouts.script_repair_timeout);
}

std::string three_d_script_with_repair(const AgentServices& s, const ThreeDJobContext& context,
                                       std::string_view raw_script, PythonSyntax* syntax_in) {
  // The caller may lend a syntax checker to be used for every check here; without one, a local
  // checker serves this call alone.
  PythonSyntax local;
  PythonSyntax& syntax = syntax_in != nullptr ? *syntax_in : local;
  const std::string unrepaired(raw_script);
  // Calls the compile check directly, not through candidate_report, so a ScriptSourceError about
  // the script as received goes to the caller and starts no repair.
  std::optional<std::string> last_error = three_d_compile_error(unrepaired, &syntax);
  // A script that compiles at once costs no request and leaves the job record untouched.
  if (!last_error) return safe_script_text(unrepaired, &syntax);

  std::string candidate;
  // Stops early once a candidate compiles, because last_error is then empty. Leaving the loop with
  // an error therefore means that both attempts were used, as the fixed repair_attempts=2 in the
  // log below says.
  for (int attempt = 1; attempt <= 2 && last_error; ++attempt) {
    context.update(Json{{"repair_attempts", attempt}, {"stage_label", of_two(prompts::LABEL_SCRIPT_REPAIR, attempt)}});
    s.console("[3D SCRIPT REPAIR] task=" + context.task_id + " attempt=" + std::to_string(attempt) +
              " error=" + redact::redact_secrets(first_report_line(*last_error), 160));
    diagnostics::runtime_diagnostic_write(
        s.runtime_log, "THREE_D_SCRIPT_REPAIR",
        Json{{"task_id", context.task_id}, {"attempt", attempt}, {"error", redact::redact_secrets(*last_error, 800)}});
    std::string reply;
    try {
      reply = three_d_repair_script_call(s, context, unrepaired, *last_error);
    } catch (const AgentCancelled&) {
      // Caught ahead of the general handler so that cancelling the job is not recorded as a failed
      // provider call.
      throw;
    } catch (const std::exception& e) {
      // The failure takes the place of the compile error, so if the last attempt fails this way,
      // error.log names the provider failure.
      last_error = "repair attempt " + std::to_string(attempt) +
                   ": provider call failed: " + redact::redact_secrets(failure_text(e, context), 200);
      continue;
    }
    candidate = three_d_script_from_reply(reply);
    last_error = candidate_report(candidate, syntax);
  }
  if (last_error) {
    if (context.paths) {
      // A compile report holds the model's own script text; it is redacted whole like every
      // stored error text.
      files::write_atomic(context.paths->root / "error.log",
                          "BLENDER_SCRIPT_COMPILE_FAILED\nrepair_attempts=2\nlast_error:\n" +
                              redact::redact_secrets(*last_error, std::string::npos) + "\n");
    }
    // Thrown whether or not the job has folders; only the log file depends on them.
    throw AgentFailure("BLENDER_SCRIPT_COMPILE_FAILED");
  }
  // Kept only after a successful repair, so the script as received can be compared with the
  // repaired one. The write is a quiet one because a full disk here should not cost a script that
  // now compiles.
  if (context.paths) write_quietly(context.paths->scripts / "original_modeling_script.py", unrepaired);
  return safe_script_text(candidate, &syntax);
}

std::string three_d_runtime_repair_user_text(std::string_view script, std::string_view blender_version,
                                             std::string_view traceback_text, std::string_view error_line,
                                             std::string_view context_text, std::string_view objects_summary) {
  // A named string, since the list below holds only views and needs the text to outlive the
  // building of the message.
  const std::string first = "The following Blender Python script raised a runtime exception inside " +
                            std::string(blender_version) + ".";
  return fenced_script_message({first, "", "Traceback:", traceback_text, "", "Failing line:", error_line, "",
                                "Context around the failing line:", context_text, "",
                                "Objects/materials already created before the failure (static summary):",
                                objects_summary, "", prompts::RUNTIME_REPAIR_INSTRUCTION, ""},
                               script);
}

std::string three_d_runtime_repair_call(const AgentServices& s, const ThreeDJobContext& context, std::string_view script,
                                        std::string_view blender_version, std::string_view traceback_text,
                                        std::string_view error_line, std::string_view context_text,
                                        std::string_view objects_summary) {
  return send_text_request(s, context, prompts::RUNTIME_REPAIR_SYSTEM,
                           three_d_runtime_repair_user_text(script, blender_version, traceback_text, error_line,
                                                            context_text, objects_summary),
                           false, "RUNTIME_REPAIR", s.timeouts.runtime_repair_timeout);
}

// Runs the script, reads the logs and, on a traceback, has the model repair it before running it
// again. Two repairs allow at most three runs: run, repair 1, run, repair 2, run. The outcome is
// PASS, NO_TRACEBACK, EXEC_FAILED or REPAIR_FAILED; cancellation and a job without folders are
// thrown instead.
RuntimeRepairOutcome three_d_script_with_runtime_repair(const AgentServices& s, const ThreeDJobContext& context,
                                                        std::string_view blender_path, const BlenderInfo& blender_meta,
                                                        const RunControls& controls, PythonSyntax* syntax_in) {
  if (!context.paths) throw std::invalid_argument("the runtime repair needs the job's folders");
  const ThreeDJobPaths& paths = *context.paths;
  PythonSyntax local;
  PythonSyntax& syntax = syntax_in != nullptr ? *syntax_in : local;
  const fs::path script_path = paths.scripts / "generated_modeling_script.py";
  // An unreadable file counts as an empty script here; Blender is still started on the path, and
  // its run decides the outcome.
  std::string script = files::read(script_path).value_or("");

  context.update(Json{{"runtime_repair_attempts", 0}});
  // repair_used counts attempts started, including those whose call failed or whose script did not
  // compile; run_index counts Blender starts.
  int repair_used = 0, run_index = 0;
  // Fixed once, so all runs and repair calls draw on the same budget. It is compared only at the
  // top of the loop: a run or call already under way is not cut short by it.
  const auto deadline = s.clock.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                            std::chrono::duration<double>(s.timeouts.runtime_repair_budget));
  auto terminal = [&](const std::string& text) {
    files::write_atomic(paths.root / "error.log", text);
    return RuntimeRepairOutcome("REPAIR_FAILED");
  };

  for (;;) {
    context.throw_if_cancelled();
    if (s.clock.now() > deadline) {
      s.console("[3D RUNTIME] repair budget exceeded");
      return terminal("BLENDER_SCRIPT_RUNTIME_REPAIR_BUDGET_EXCEEDED\nruntime_repair_attempts=" +
                      std::to_string(repair_used) + "\nbudget_seconds=" + num::float_repr(s.timeouts.runtime_repair_budget) +
                      "\nper_call_timeout_seconds=" + num::float_repr(s.timeouts.runtime_repair_timeout) + "\n");
    }
    ++run_index;
    s.console(run_index == 1 ? "[3D RUNTIME] blender started" : "[3D RUNTIME] blender retry");
    // A copy, because the caller's controls are const. A cancel flag set by the caller wins; the
    // job's own flag only fills an empty one.
    RunControls run_controls = controls;
    if (run_controls.cancel == nullptr) run_controls.cancel = context.cancel;
    const BlenderRunResult run = run_blender(blender_path, script_path, paths, s.blender_timeout_seconds, run_controls);
    // Stored before the exit code is looked at, so failed runs appear on the job record too.
    context.update(Json{{"blender_run", run.to_json()}});
    // Blender can exit with 0 although its script raised an exception, so a nonzero code is
    // treated as a failure of the run itself and is not sent for repair.
    if (run.exit_code != 0) return "EXEC_FAILED";

    const std::string err_text = read_log_text(run.stderr_log);
    const std::string out_text = read_log_text(run.stdout_log);
    const std::vector<std::string> outputs = three_d_output_inventory(paths);
    s.console("[3D RUNTIME] outputs created = " + (outputs.empty() ? std::string("none") : join(outputs)));

    // Blender 3.4 prints a script's traceback on standard output; the chooser reads it first.
    const std::optional<Json> details = three_d_diagnose_run_output(out_text, err_text, script);
    // Reached only without a traceback. All three expected outputs make a PASS; two of them give
    // NO_TRACEBACK. With a traceback, the repair goes ahead even if all three files exist.
    if (!details) return outputs.size() == 3 ? "PASS" : "NO_TRACEBACK";
    const std::string category = three_d_runtime_error_category(details);
    const std::int64_t lineno = (*details)["lineno"].get<std::int64_t>();
    s.console("[3D RUNTIME] traceback detected");
    s.console("[3D RUNTIME] error_type = " + category);
    s.console("[3D RUNTIME] line = " + std::to_string(lineno));
    // Tested after the run, so the second repair still gets its own run before the loop gives up.
    if (repair_used >= 2) {
      return terminal("BLENDER_SCRIPT_RUNTIME_REPAIR_FAILED\nruntime_repair_attempts=" + std::to_string(repair_used) +
                      "\nerror_type=" + category + "\nline=" + std::to_string(lineno) +
                      "\nexc_type=" + (*details)["exc_type"].get<std::string>() + "\nmessage=" +
                      redact::redact_secrets((*details)["exc_message"].get<std::string>(), std::string::npos) +
                      "\ntraceback:\n" + redact::redact_secrets((*details)["traceback"].get<std::string>(), std::string::npos) +
                      "\n");
    }
    // Counted before the request, so a failed call or a candidate that does not compile also uses
    // up an attempt and the loop is sure to end.
    ++repair_used;
    s.console("[3D RUNTIME] repair attempt = " + std::to_string(repair_used) + "/2");
    context.update(Json{{"runtime_repair_attempts", repair_used},
                        {"stage_label", of_two(prompts::LABEL_RUNTIME_REPAIR, repair_used)}});
    diagnostics::runtime_diagnostic_write(
        s.runtime_log, "THREE_D_RUNTIME_REPAIR",
        Json{{"task_id", context.task_id}, {"attempt", repair_used}, {"error_type", category}, {"lineno", lineno},
             {"exc_type", (*details)["exc_type"]}, {"message", redact::redact_secrets((*details)["exc_message"].get<std::string>(), 300)},
             {"outputs", outputs}});

    std::string reply;
    try {
      // Sends the script as last run, so a second repair builds on the first one and the line
      // number matches the text sent.
      reply = three_d_runtime_repair_call(
          s, context, script, three_d_blender_version(out_text, &blender_meta), (*details)["traceback"].get<std::string>(),
          "line " + std::to_string(lineno) + ": " + (*details)["code"].get<std::string>(),
          (*details)["context"].get<std::string>(), three_d_created_objects_summary(script, lineno));
    } catch (const AgentCancelled&) {
      throw;
    } catch (const std::exception& e) {
      s.console("[3D RUNTIME] repair provider call failed: " + redact::redact_secrets(failure_text(e, context), 200));
      // The script file is unchanged, so the next pass runs the same script again, after new
      // checks of cancellation and budget.
      continue;
    }
    const std::string candidate = three_d_script_from_reply(reply);
    if (const auto report = candidate_report(candidate, syntax)) {
      s.console("[3D RUNTIME] repaired script compile FAIL: " + redact::redact_secrets(first_report_line(*report), 160));
      // The candidate is dropped before it reaches the script file; the next run uses the previous
      // script.
      continue;
    }
    s.console("[3D RUNTIME] repaired script compile PASS");
    try {
      // Only a candidate that compiles gets here. A failed injection ends the repair at once, even
      // with an attempt left.
      script = prepare_generated_script(candidate, paths, &syntax);
    } catch (const PrepareScriptInjectionError& e) {
      write_quietly(paths.root / "error.log", redact::redact_secrets(text::cp_cut(e.what(), 4000), std::string::npos) + "\n");
      return "REPAIR_FAILED";
    }
    try {
      // This is the file Blender runs, so it is written first; the copy in the job's root follows
      // only if this write succeeded.
      files::write_atomic(script_path, script);
      files::write_atomic(paths.root / "blender_script.py", script);
    } catch (const std::system_error&) {
      // The next run takes whatever the script file holds.
    }
  }
}

}  // namespace morvat::three_d
