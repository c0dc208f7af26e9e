// The basic path: the chat model writes the plan and the whole build script; the script is
// repaired until it compiles, prepared, run through the runtime repair and checked.
#include <system_error>

#include "core/files.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "three_d/agent_chat.hpp"
#include "three_d/agent_plan.hpp"
#include "three_d/agent_repair.hpp"
#include "three_d/candidate.hpp"
#include "three_d/job_labels.hpp"
#include "three_d/pipeline.hpp"
#include "three_d/qa_report.hpp"
#include "three_d/script_prepare.hpp"

namespace morvat::three_d {

namespace {

// A missing or null key gives an empty string. A value of another kind comes back as its JSON
// dump, so a script written as a list or object reaches the later steps as text instead of failing
// here.
std::string text_of(const Json& plan, std::string_view key) {
  const auto it = plan.find(key);
  if (it == plan.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : json::dump(*it);
}

// The build script of the plan: `blender_script`, else its alias `script`.
std::string raw_script(const Json& plan) {
  if (!plan.is_object()) return {};
  std::string script = text_of(plan, "blender_script");
  // A blank `blender_script` counts as absent, so whitespace there does not hide a usable
  // `script`.
  if (text::trim(script).empty()) script = text_of(plan, "script");
  // The trim only tests for content; the text itself is returned untrimmed, because leading blanks
  // matter in Python.
  return text::trim(script).empty() ? std::string() : script;
}

// Redaction must run over the whole text before the cut: cutting first could split a secret at the
// limit and leave a piece that is no longer recognised.
std::string stored_text(std::string_view text, std::size_t limit) {
  return text::cp_cut(redact::redact_secrets(text, std::string::npos), limit);
}

ThreeDBaselineOutcome failure(std::string error, std::string stage, std::optional<Json> qa = std::nullopt) {
  ThreeDBaselineOutcome out;
  out.error = std::move(error);
  out.failed_stage = std::move(stage);
  out.qa = std::move(qa);
  return out;
}

}  // namespace

// Each stage stores its status before its work starts, so a failure can be tied to the stage that
// was running. Cancellation leaves as an exception, while the other failures caught below become
// an outcome with an error code or text and the failed stage.
ThreeDBaselineOutcome run_v1_baseline(const ThreeDJobServices& s, const ThreeDJobContext& context,
                                      const models::ThreeDModelingRequest& request, const fs::path& input_path,
                                      const BlenderInfo& blender, std::chrono::steady_clock::time_point started) {
  // The caller must have set context.paths: it is dereferenced here, before the try block begins.
  const ThreeDJobPaths& paths = *context.paths;
  auto update = [&](const Json& fields) { s.store.update(context.task_id, paths, fields); };
  // Reads the stage back from the store, so it names the last status stored for the task; a
  // missing or empty one gives UNKNOWN.
  auto failed_stage = [&] {
    const auto status = s.store.status_of(context.task_id);
    return status && !status->empty() ? *status : std::string("UNKNOWN");
  };
  PythonSyntax syntax;
  RunControls controls;
  controls.search_path = s.agent.config.env().get_or("PATH", "");
  controls.cancel = context.cancel;
  controls.slots = s.slots;

  try {
    update(Json{{"status", STATUS_PLANNING}, {"stage_label", LABEL_V1_PLANNING}, {"plan_path", "plan/model_plan.json"}});
    const Json plan = three_d_plan_with_agent_legacy(s.agent, context, request, input_path.string());
    write_json(paths.plan / "model_plan.json", plan);
    write_json(paths.root / "structure.json", plan);
    // Checked after the writes, so a job cancelled during planning still keeps its plan on disk.
    context.throw_if_cancelled();

    update(Json{{"status", STATUS_SCRIPTING}, {"stage_label", LABEL_V1_SCRIPTING}, {"plan_path", "plan/model_plan.json"}});
    std::string script = three_d_script_with_repair(s.agent, context, raw_script(plan), &syntax);
    // Preparation works on the repaired text, and both files written below hold its result, not
    // the model's raw script.
    script = prepare_generated_script(script, paths, &syntax);
    files::write_atomic(paths.scripts / "generated_modeling_script.py", script);
    files::write_atomic(paths.root / "blender_script.py", script);
    context.throw_if_cancelled();

    update(Json{{"status", STATUS_MODELING},
                {"stage_label", LABEL_V1_MODELING},
                {"script_path", "scripts/generated_modeling_script.py"}});
    const RuntimeRepairOutcome outcome =
        three_d_script_with_runtime_repair(s.agent, context, blender.path, blender, controls, &syntax);
    // A good outcome alone is not enough: if core_outputs returns fewer entries than CORE_OUTPUTS,
    // the stage fails even after a PASS.
    if (!(outcome == "NO_TRACEBACK" || outcome == "PASS") || core_outputs(paths).size() < CORE_OUTPUTS.size()) {
      std::string code = outcome == "EXEC_FAILED" ? "BLENDER_EXECUTION_FAILED" : "V1_CORE_OUTPUTS_MISSING";
      // Only a repair that gave up wrote error.log in this run; an older one (the enhanced
      // attempt's) says nothing about this build.
      if (outcome == "REPAIR_FAILED") {
        if (const auto log = files::try_read(paths.root / "error.log")) {
          const std::string text = text::sanitize_utf8(*log);
          // The injection marker is tested first, so a log holding both markers gives
          // PREPARE_SCRIPT_INJECTION_ERROR. With neither marker, or no readable log, the code
          // stays V1_CORE_OUTPUTS_MISSING.
          if (text.find("PREPARE_SCRIPT_INJECTION_ERROR") != std::string::npos) {
            code = "PREPARE_SCRIPT_INJECTION_ERROR";
          } else if (text.find("BLENDER_SCRIPT_RUNTIME_REPAIR_FAILED") != std::string::npos) {
            code = "BLENDER_SCRIPT_RUNTIME_REPAIR_FAILED";
          }
        }
      }
      return failure(code, std::string(STATUS_MODELING));
    }
    const Json qa = qa_outputs(paths);
    if (qa.is_object() && qa.value("pass", false) == true) {
      // Counted from the caller's `started`, so work done before this function is included.
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
      ThreeDBaselineOutcome out;
      out.ok = true;
      out.qa = qa;
      out.result = result_payload(paths, blender.to_json(), qa, elapsed);
      return out;
    }
    // The code is the same as for absent outputs; the QA stage and the attached report tell the
    // two cases apart.
    return failure("V1_CORE_OUTPUTS_MISSING", std::string(STATUS_QA), qa);
  } catch (const PrepareScriptInjectionError& e) {
    files::write_atomic(paths.root / "error.log", stored_text(e.what(), 4000) + "\n");
    return failure("PREPARE_SCRIPT_INJECTION_ERROR", std::string(STATUS_SCRIPTING));
  } catch (const AgentCancelled&) {
    // Rethrown ahead of the broader handlers, so a cancelled job is not returned as a failed
    // build.
    throw;
  } catch (const BlenderRunCancelled&) {
    throw;
  } catch (const AgentFailure& e) {
    // Coded failures of the agent's calls; the calls wrote error.log where they had to.
    const std::string text = stored_text(e.what(), 500);
    return failure(text.empty() ? "V1_BASELINE_FAILED" : text, failed_stage());
  } catch (const AgentNotConfigured& e) {
    return failure(stored_text(e.what(), 500), failed_stage());
  } catch (const std::exception& e) {
    // A cancelled job can also surface as some other exception; rethrowing it avoids writing
    // error.log for a job that was stopped on purpose.
    if (context.cancelled()) throw;
    const std::string text = agent_error_text(e);
    // The log keeps a longer cut (2000) than the returned error (500); both are redacted.
    files::write_atomic(paths.root / "error.log", stored_text(text, 2000));
    return failure(stored_text(text, 500), failed_stage());
  }
}

}  // namespace morvat::three_d
