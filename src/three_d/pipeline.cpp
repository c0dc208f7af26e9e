/*
 * Takes one job from Blender detection to its last record. run_three_d_job() prepares the input
 * and sorts the failures, run_enhanced() builds in the candidate folder and reports failure by
 * throwing, and fall_back() turns that failure into a reason and runs the baseline. They share one
 * Run, which holds the cancel flag, the controls and the start time. The status in the record is
 * also an input: fallback_reason() and failed_stage read it back, so a status must be stored
 * before the work it covers begins.
 */
#include "three_d/pipeline.hpp"

#include <system_error>
#include <utility>

#include "core/files.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "media/image.hpp"
#include "platform/process.hpp"
#include "three_d/agent_chat.hpp"
#include "three_d/agent_plan.hpp"
#include "three_d/agent_repair.hpp"
#include "three_d/build_script.hpp"
#include "three_d/candidate.hpp"
#include "three_d/geometry_repair.hpp"
#include "three_d/job_create.hpp"
#include "three_d/job_labels.hpp"
#include "three_d/qa_report.hpp"
#include "three_d/script_check.hpp"
#include "three_d/script_prepare.hpp"

namespace morvat::three_d {

namespace {

using Clock = std::chrono::steady_clock;

// Present and neither null, false, zero nor empty.
bool holds(const Json& record, std::string_view key) {
  // A value that is not an object has no keys, so a quality summary of another type fails the
  // gates instead of throwing.
  if (!record.is_object()) return false;
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string() || it->is_array() || it->is_object()) return !it->empty();
  return true;
}

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A failure of a step that ends the enhanced attempt, with its own text.
struct StepFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Job-record changes of the agent's calls go through the store's locked update.
class StoreSink : public ProgressSink {
 public:
  StoreSink(ThreeDJobStore& store, std::string task_id, ThreeDJobPaths paths)
      : store_(store), task_id_(std::move(task_id)), paths_(std::move(paths)) {}
  // This passes the same flag test as the run's own updates, so AgentCancelled can come out of the
  // middle of an agent call.
  void update(const Json& fields) override { store_.update(task_id_, paths_, fields); }

 private:
  ThreeDJobStore& store_;
  std::string task_id_;
  ThreeDJobPaths paths_;
};

// Everything one run shares between its steps.
struct Run {
  // Both are references: the services and the job must outlive the run.
  const ThreeDJobServices& s;
  const ThreeDJobRun& job;
  StoreSink sink;
  ThreeDJobContext context;  // the job's own folders
  RunControls controls;
  PythonSyntax syntax;
  // Set on construction, before Blender is detected, so elapsed_ms covers the whole run, including
  // a failed enhanced attempt.
  Clock::time_point started = Clock::now();
  BlenderInfo blender;
  fs::path input;

  Run(const ThreeDJobServices& services, const ThreeDJobRun& run)
      : s(services), job(run), sink(services.store, run.task_id, run.paths) {
    context.task_id = run.task_id;
    context.paths = run.paths;
    context.route = run.route.value_or(ThreeDAgentRoute{});
    // A plain pointer, null when the job has no flag; the shared_ptr in `job` keeps the flag
    // alive.
    context.cancel = run.cancel.get();
    // Points into this same object, so a Run must stay where it was built; a copy would still
    // report through the old one's sink.
    context.progress = &sink;
    controls.search_path = services.agent.config.env().get_or("PATH", "");
    controls.cancel = run.cancel.get();
    controls.slots = services.slots;
  }

  void update(const Json& fields) { s.store.update(job.task_id, job.paths, fields); }
  void check() const { context.throw_if_cancelled(); }
  std::string current_status() {
    const auto status = s.store.status_of(job.task_id);
    return status && !status->empty() ? *status : "UNKNOWN";
  }
  std::int64_t elapsed_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  }
};

// Stored and logged failure texts never carry a key: redacted whole, then cut.
std::string cut_redacted(std::string_view text, std::size_t limit) {
  // Cutting first could split a key and leave a part the redaction no longer recognises. npos
  // keeps the redaction itself from cutting.
  return text::cp_cut(redact::redact_secrets(text, std::string::npos), limit);
}

void write_text_quietly(const fs::path& path, std::string_view text) {
  try {
    files::write_atomic(path, text);
  } catch (const std::exception&) {
  }
}

// Steps 7 to 9: the job's own snapshot when the reference is it, else a fresh one.
fs::path prepare_input(Run& r) {
  const std::string& reference = r.job.reference;
  // A "data:" reference holds the picture itself and is not tried as a path.
  if (!reference.empty() && !text::starts_with(reference, "data:")) {
    try {
      const fs::path path(reference);
      bool inside = false;
      // Walks up the parents: for input/a/ref.png it tests input/a, then input, and stops there as
      // inside. A relative path ends at the empty path, an absolute one at its root, which is its
      // own parent.
      for (fs::path p = path.parent_path(); !p.empty(); p = p.parent_path()) {
        if (p == r.job.paths.input) {
          inside = true;
          break;
        }
        if (p == p.parent_path()) break;
      }
      if (inside && regular_file(path)) return path;
    } catch (const std::exception&) {
    }
  }
  // Reached for a picture elsewhere, one that is gone, or a path that could not be examined. The
  // source found is copied into the input folder, so later steps read the job's own copy.
  const auto source = three_d_reference_path(r.s.loc, reference);
  if (!source) throw StepFailure("REFERENCE_IMAGE_NOT_FOUND");
  return write_reference_snapshot(r.job.paths.input, *source);
}

struct CheckOutcome {
  Json qa;
  // Stays an empty object when the analysis step returns something else, so
  // apply_geometry_repair() is handed an object in each case.
  Json analysis = Json::object();
  bool reports_ok = false;
  bool comparison = false;
  // No thread could be started for the comparison's encoder: the picture could not be made,
  // which fails no check of the build.
  bool comparison_without_thread = false;

  bool comparison_ok() const { return comparison || comparison_without_thread; }
};

// The renders, the geometry check, the quality summary and the comparison of a build.
CheckOutcome check_build(Run& r, const ThreeDJobContext& candidate, const fs::path& candidate_output, const Json& plan,
                         bool recheck) {
  const PostBuildSteps& steps = r.s.steps;
  // All four are tested before the first one runs, since calling an empty std::function throws and
  // would end the attempt halfway with a less telling text.
  if (!steps.white_model || !steps.studio_preview || !steps.geometry_analysis || !steps.before_after) {
    throw StepFailure("V2_POST_BUILD_STEPS_UNAVAILABLE");
  }
  const std::string quality = r.job.request.quality;
  const BlenderStepServices blender_steps{r.s.agent.runtime_log, r.s.agent.console, r.controls};
  // A recheck leaves the status at STATUS_REPAIR. An unexpected failure in it therefore gives
  // V2_MODELING_FAILED, while the same failure after the first pass has set STATUS_QA gives
  // V2_QA_FAILED.
  if (!recheck) r.update(Json{{"stage_label", LABEL_WHITE_RENDER}});
  r.check();
  // The outcome word is only recorded; whether white_model_preview.png exists is what the gate
  // tests.
  const std::string white = steps.white_model(candidate, r.blender.path, blender_steps, quality);
  if (!recheck) r.update(Json{{"stage_label", LABEL_STUDIO_RENDER}});
  r.check();
  const std::string preview = steps.studio_preview(candidate, r.blender.path, blender_steps, quality);
  if (recheck) {
    r.update(Json{{"preview_render", preview}});
  } else {
    r.update(Json{{"status", STATUS_QA}, {"stage_label", LABEL_QA}, {"preview_render", preview}});
  }
  r.check();
  CheckOutcome out;
  Json analysis = steps.geometry_analysis(candidate, r.blender.path, blender_steps, plan);
  if (analysis.is_object()) out.analysis = std::move(analysis);
  r.check();
  // Read after the renders and the geometry analysis, so it sees the files they left. The keys set
  // below are added to this summary, and the gate reads them from there.
  out.qa = qa_outputs(*candidate.paths);
  // Only a shortage is absorbed here; another exception from the comparison ends the enhanced
  // attempt.
  try {
    out.comparison = steps.before_after(candidate);
  } catch (const media::ImageShortage& e) {
    out.comparison_without_thread = true;
    r.s.agent.console("[3D QA] before/after comparison not made, no thread for it: " + e.reason());
  }
  out.qa["white_model_render"] = white;
  out.qa["white_model_preview_exists"] = regular_file(candidate_output / "white_model_preview.png");
  out.qa["before_after_comparison_exists"] = out.comparison;
  out.reports_ok = regular_file(candidate_output / "proportion_qa_report.json") &&
                   regular_file(candidate_output / "silhouette_qa_report.json");
  return out;
}

void write_script(const fs::path& path, const std::string& script) { files::write_atomic(path, script); }

// A build is accepted when Blender ran cleanly and left the three core outputs.
bool build_accepted(const RuntimeRepairOutcome& outcome, const ThreeDJobPaths& paths) {
  // Both halves are needed: a good outcome word with one core output missing is still refused.
  return (outcome == "NO_TRACEBACK" || outcome == "PASS") && core_outputs(paths).size() == CORE_OUTPUTS.size();
}

void keep_preview_before_qa(const fs::path& output) {
  // Called before check_build(), so the build's own preview is kept under a second name whatever
  // the later renders do to preview.png. A missing or empty preview copies nothing.
  if (non_empty_file(output / "preview.png")) {
    copy_file_keeping_times(output / "preview.png", output / "agent_preview_before_qa.png");
  }
}

// Steps 10 to 50. Throws on any failure; returns once the job is completed.
void run_enhanced(Run& r, std::optional<ThreeDJobPaths>& candidate_paths) {
  const ThreeDJobPaths& paths = r.job.paths;
  // Set through the parameter before anything else can throw, so fall_back() knows where to put
  // its diagnostics.
  candidate_paths = v2_candidate_paths(paths);
  const ThreeDJobPaths& candidate = *candidate_paths;
  // A copy with only the paths changed: files go to the candidate folder, while cancellation and
  // progress still belong to the job.
  ThreeDJobContext cctx = r.context;
  cctx.paths = candidate;

  // The picture's path is stored relative to the job folder: root/input/ref.png becomes
  // input/ref.png, with the platform's separator.
  r.update(Json{{"status", STATUS_PLANNING},
                {"stage_label", LABEL_PLANNING},
                {"reference_image", r.input.lexically_relative(paths.root).make_preferred().string()},
                {"json_repair_attempts", 0}});
  const Json plan = three_d_plan_with_agent(r.s.agent, cctx, r.job.request, r.input.string());
  // One plan under three names; the first is the one `plan_path` names in the next update.
  for (const char* name : {"reference_geometry_plan.json", "furniture_geometry_plan.json", "model_plan.json"}) {
    write_json(candidate.plan / name, plan);
  }
  for (const char* name : {"reference_geometry_plan.json", "furniture_geometry_plan.json"}) {
    write_json(candidate.output / name, plan);
  }
  r.check();

  r.update(Json{{"status", STATUS_SCRIPTING},
                {"stage_label", LABEL_SCRIPTING},
                {"plan_path", "v2_candidate/plan/reference_geometry_plan.json"}});
  const fs::path library = build_library_path(r.s.loc.base_dir);
  // Tested before the copy so that a missing library fails with its own text, at STATUS_SCRIPTING.
  if (!regular_file(library)) throw StepFailure("FURNITURE_BLENDER_BUILD_SKILL_NOT_FOUND");
  copy_file_keeping_times(library, candidate.scripts / kBuildLibraryFile);
  std::string script = compile_geometry_plan_to_script(plan, candidate.output);
  if (three_d_compile_error(script, &r.syntax)) throw StepFailure("GEOMETRY_SKILL_SCRIPT_COMPILE_FAILED");
  script = prepare_generated_script(script, candidate, &r.syntax);
  const fs::path script_path = candidate.scripts / "generated_modeling_script.py";
  write_script(script_path, script);
  write_script(*candidate.v2_root / "blender_script.py", script);
  r.check();

  r.update(Json{{"status", STATUS_MODELING},
                {"stage_label", LABEL_MODELING},
                {"script_path", "v2_candidate/scripts/generated_modeling_script.py"}});
  // A build that fails comes back as an outcome word, not necessarily as an exception, so it has
  // to be tested. The word is appended to the failure text, and fallback_reason() matches only the
  // prefix.
  RuntimeRepairOutcome outcome =
      three_d_script_with_runtime_repair(r.s.agent, cctx, r.blender.path, r.blender, r.controls, &r.syntax);
  if (!build_accepted(outcome, candidate)) throw StepFailure("V2_BLENDER_FAILED:" + outcome);
  const fs::path candidate_output = resolve_output_dir(candidate);
  keep_preview_before_qa(candidate_output);

  CheckOutcome checked = check_build(r, cctx, candidate_output, plan, false);
  // A repair changes the plan, so it is tried only when the files are all there. With
  // geometry_quality_pass false and the rest good, the plan is repaired; with
  // white_model_preview.png missing, this is false and the gate below throws at once.
  const bool required_artifacts_ok = holds(checked.qa, "pass") && holds(checked.qa, "white_model_preview_exists") &&
                                     checked.reports_ok;
  if (required_artifacts_ok && (!holds(checked.qa, "geometry_quality_pass") || !checked.comparison_ok())) {
    r.check();
    r.update(Json{{"status", STATUS_REPAIR}, {"stage_label", LABEL_REPAIR}});
    const Json repaired = apply_geometry_repair(plan, checked.analysis, 1);
    write_json(candidate.plan / "repair_geometry_plan.json", repaired);
    write_json(candidate_output / "repair_geometry_plan.json", repaired);
    const auto repair = repaired.find("repair");
    // When nothing was applied there is no rebuild. The first results stand, and as they led here,
    // the gate below refuses them.
    if (repair != repaired.end() && holds(*repair, "applied")) {
      std::string again = compile_geometry_plan_to_script(repaired, candidate_output);
      if (const auto report = three_d_compile_error(again, &r.syntax)) {
        throw StepFailure("GEOMETRY_SKILL_REPAIR_COMPILE_FAILED:" + text::cp_cut(*report, 500));
      }
      again = prepare_generated_script(again, candidate, &r.syntax);
      // Replaces the modeling script only; this code leaves blender_script.py with the first
      // version.
      write_script(script_path, again);
      r.check();
      outcome = three_d_script_with_runtime_repair(r.s.agent, cctx, r.blender.path, r.blender, r.controls, &r.syntax);
      if (!build_accepted(outcome, candidate)) throw StepFailure("GEOMETRY_SKILL_REPAIR_BUILD_FAILED:" + outcome);
      // The comparison shows the repaired build, not the first one.
      keep_preview_before_qa(candidate_output);
      r.update(Json{{"stage_label", LABEL_RECHECK}});
      // The new outcome replaces the old one whole and is judged against the repaired plan. There
      // is no loop, so a second bad result goes straight to the gate.
      checked = check_build(r, cctx, candidate_output, repaired, true);
    }
  }

  // These are the repair's entry conditions joined into one test, so a build that passed the first
  // time and a repaired one meet the same bar.
  if (!(holds(checked.qa, "pass") && holds(checked.qa, "white_model_preview_exists") &&
        holds(checked.qa, "geometry_quality_pass") && checked.reports_ok && checked.comparison_ok())) {
    throw StepFailure("V2_QA_FAILED:" + text::cp_cut(json::dump(checked.qa), 2000));
  }
  r.check();
  // The finished build moves to the job's own folders only after the gate and a last cancel test;
  // a refused candidate never gets this far.
  promote_v2_candidate(paths, candidate);
  // Taken again from the job's own folders, so the stored summary describes the promoted files.
  const Json qa = qa_outputs(paths);
  r.update(Json{{"status", STATUS_EXPORTING}, {"stage_label", LABEL_EXPORTING}, {"qa", qa}});
  Json result = result_payload(paths, r.blender.to_json(), qa, r.elapsed_ms());
  result["modeling_mode"] = "V2_ENHANCED";
  r.update(Json{{"status", STATUS_COMPLETED},
                {"stage_label", LABEL_COMPLETED},
                {"result", result},
                {"elapsed_ms", result["elapsed_ms"]}});
}

// Steps 51 to 57.
void fall_back(Run& r, const std::optional<ThreeDJobPaths>& candidate, bool injection, const std::string& error_text) {
  // Read before the update to STATUS_FALLBACK below, which would overwrite the stage that failed.
  const std::string status = r.current_status();
  const std::string reason = fallback_reason(injection, error_text, status);
  const std::string detail = redact::redact_secrets(error_text, 1000);
  const Json v2_failure = Json{{"failed_stage", status}, {"error", detail}};
  // No candidate exists when its paths could not be made; the diagnostics then live only in the
  // job record.
  if (candidate && candidate->v2_root) {
    write_json(*candidate->v2_root / "fallback_diagnostics.json",
               Json{{"fallback_reason", reason}, {"failed_stage", status}, {"error", detail}});
  }
  r.update(Json{{"status", STATUS_FALLBACK},
                {"fallback_reason", reason},
                {"v2_failure", v2_failure},
                {"stage_label", LABEL_FALLBACK}});
  r.check();
  // The job's own context and the original start time are passed: output goes to the job's
  // folders, and elapsed_ms includes the enhanced attempt.
  const ThreeDBaselineOutcome baseline = run_v1_baseline(r.s, r.context, r.job.request, r.input, r.blender, r.started);
  // A failed baseline is recorded here and returns normally, so the caller's handler does not
  // write a second failure over it.
  if (!baseline.ok) {
    r.update(Json{{"status", STATUS_FAILED},
                  {"error", baseline.error.value_or("V1_BASELINE_FAILED")},
                  {"failed_stage", baseline.failed_stage.value_or("UNKNOWN")},
                  {"fallback_reason", reason},
                  {"v2_failure", v2_failure},
                  {"qa", baseline.qa.value_or(Json())}});
    return;
  }
  Json result = baseline.result.value_or(Json::object());
  result["modeling_mode"] = "V1_BASELINE";
  result["fallback_reason"] = reason;
  r.update(Json{{"status", STATUS_COMPLETED_WITH_FALLBACK},
                {"stage_label", LABEL_COMPLETED_WITH_FALLBACK},
                {"result", result},
                {"elapsed_ms", result.value("elapsed_ms", Json(0))},
                {"fallback_reason", reason}});
}

// Steps 58 and 59; the final update is written even when error.log cannot be.
void fail_run(Run& r, const std::string& error_text) {
  write_text_quietly(r.job.paths.root / "error.log", cut_redacted(error_text, 2000));
  // current_status() is evaluated while the argument is built, before the store changes, so
  // failed_stage names the stage that broke and not STATUS_FAILED.
  r.update(Json{{"status", STATUS_FAILED},
                {"error", cut_redacted(error_text, 500)},
                {"stage_label", LABEL_FAILED},
                {"failed_stage", r.current_status()}});
}

}  // namespace

// The order decides. "V2_QA_FAILED:..." thrown after a repair is matched by its text, though the
// status is then STATUS_REPAIR. A script that does not compile matches no text and is settled by
// STATUS_SCRIPTING. A failed repair build matches neither and takes the last line.
std::string fallback_reason(bool prepare_injection, const std::string& error_text, const std::string& status) {
  if (prepare_injection) return "V2_SCRIPT_PREPARE_FAILED";
  if (error_text == "THREE_D_AGENT_JSON_INVALID") return "V2_GEOMETRY_PLAN_FAILED";
  if (text::starts_with(error_text, "V2_BLENDER_FAILED")) return "V2_MODELING_FAILED";
  if (text::starts_with(error_text, "V2_QA_FAILED") || status == STATUS_QA) return "V2_QA_FAILED";
  if (status == STATUS_ANALYZING || status == STATUS_PLANNING) return "V2_REFERENCE_ANALYSIS_FAILED";
  if (status == STATUS_SCRIPTING) return "V2_SCRIPT_GENERATION_FAILED";
  return "V2_MODELING_FAILED";
}

void run_three_d_job(const ThreeDJobServices& services, const ThreeDJobRun& job) {
  Run r(services, job);
  // A cancelled run ends quietly: its record already says "CANCELLED" (or the program stops and
  // the next start marks it interrupted).
  try {
    try {
      // A job cancelled while it waited ends here, before Blender is looked for.
      r.check();
      r.blender = detect_blender(services.agent.config.env(), services.detect);
      r.update(Json{{"status", STATUS_ANALYZING},
                    {"stage_label", LABEL_ANALYZING},
                    {"blender", r.blender.to_json()},
                    {"repair_attempts", 0}});
      // No fallback is tried, since the baseline is a Blender build too.
      if (!r.blender.available) {
        write_text_quietly(job.paths.root / "error.log", "BLENDER_NOT_FOUND\n");
        r.update(Json{{"status", STATUS_FAILED},
                      {"error", "BLENDER_NOT_FOUND"},
                      {"failed_stage", STATUS_ANALYZING},
                      {"stage_label", LABEL_NO_BLENDER}});
        return;
      }
      r.update(three_d_job_route_metadata(services.agent, r.context.route_ptr()));
      r.input = prepare_input(r);
      r.check();
    } catch (const std::exception& e) {
      // A cancel also arrives as an exception, so the flag is asked before the failure is
      // recorded; error.log is then not written for a cancelled job.
      if (r.context.cancelled()) return;
      fail_run(r, agent_error_text(e));
      return;
    }

    std::optional<ThreeDJobPaths> candidate;
    bool injection = false;
    std::string error_text;
    try {
      run_enhanced(r, candidate);
      // run_enhanced() returns only after it has stored STATUS_COMPLETED, so nothing is left to
      // do.
      return;
    } catch (const PrepareScriptInjectionError& e) {
      // Kept apart from the general handler because the flag, not the text or the status, settles
      // the reason as V2_SCRIPT_PREPARE_FAILED.
      injection = true;
      error_text = e.what();
    } catch (const platform::ResourceShortage& e) {
      // Blender or Python could not start for want of resources: no fallback, which would need
      // them as well; the job fails as work refused.
      if (r.context.cancelled()) return;
      fail_run(r, agent_error_text(e));
      return;
    } catch (const std::exception& e) {
      // Only the text is kept; the fallback starts after the handler has ended, from this text and
      // the status in the record.
      error_text = agent_error_text(e);
    }
    if (r.context.cancelled()) return;

    try {
      fall_back(r, candidate, injection, error_text);
    } catch (const std::exception& e) {
      // A baseline stopped by a cancel throws as well and must not be recorded as a failure.
      if (r.context.cancelled()) return;
      fail_run(r, agent_error_text(e));
    }
  } catch (const std::exception&) {
    // Only a failure of the failure handling itself (or a cancel during it) gets here; the job
    // keeps its last record.
  }
}

}  // namespace morvat::three_d
