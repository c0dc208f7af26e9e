/*
 * Runs an analyzer script in Blender against the built model and turns the JSON file it leaves
 * into reports and a repair contract. The plan's targets are embedded in the script, and the
 * result comes back through a file in the logs folder, judged by exit code and presence before it
 * is parsed. A failed run, unparsable JSON or a failed write is reported on the console and ends
 * in an empty object, while cancellation and an analysis of the wrong shape leave as exceptions.
 */
#include "three_d/geometry_check.hpp"

#include <stdexcept>
#include <system_error>

#include "core/files.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "three_d/blender_scripts.hpp"
#include "three_d/expected_dimensions.hpp"
#include "three_d/geometry_repair.hpp"
#include "three_d/runtime_error.hpp"

namespace morvat::three_d {
namespace {

constexpr int kAnalysisTimeoutSeconds = 300;
// Names the log files of the run. The failure branch builds the stderr file name from the same
// constant, so the run and the later read must keep sharing it.
constexpr std::string_view kLogPrefix = "qa_analysis";

// The analysis member, or `fallback` when the key is missing (a present null is kept).
Json member_or(const Json& analysis, std::string_view key, Json fallback) {
  const auto it = analysis.find(key);
  return it == analysis.end() ? std::move(fallback) : *it;
}

}  // namespace

Json write_quality_reports(const ThreeDJobPaths& paths, const Json& analysis, const Json& plan) {
  const fs::path out = resolve_output_dir(paths);
  Json proportion = Json::object();
  // An analysis without a verdict counts as failed. The status is copied, not worked out here, and
  // the two thresholds are written beside it for the reader of the report.
  proportion["status"] = member_or(analysis, "geometry_proportion_status", "FAIL");
  proportion["threshold_pct"] = 8.0;
  proportion["critical_threshold_pct"] = 5.0;
  proportion["expected_m"] = member_or(analysis, "expected_m", Json::object());
  proportion["actual_m"] = member_or(analysis, "bbox_m", Json::object());
  proportion["error_pct"] = member_or(analysis, "proportion_error_pct", Json::object());
  proportion["ratio_error_pct"] = member_or(analysis, "ratio_error_pct", Json::object());

  Json silhouette = Json::object();
  silhouette["status"] = member_or(analysis, "silhouette_status", "FAIL");
  silhouette["threshold_pct"] = 5.0;
  // The expected silhouette comes from the plan, unlike the expected sizes above, which the
  // analysis carries itself.
  silhouette["expected"] = plan.is_object() ? member_or(plan, "silhouette", Json::object()) : Json::object();
  silhouette["actual_ratios"] = member_or(analysis, "actual_ratios", Json::object());
  silhouette["error_pct"] = member_or(analysis, "silhouette_error_pct", Json::object());
  silhouette["visual_center"] = member_or(analysis, "visual_center", nullptr);

  write_json(out / "proportion_qa_report.json", proportion);
  write_json(out / "silhouette_qa_report.json", silhouette);
  // The moves empty both objects, so the files have to be written first.
  return Json{{"proportion", std::move(proportion)}, {"silhouette", std::move(silhouette)}};
}

Json run_geometry_analysis(const BlenderStepServices& services, std::string_view task_id, const ThreeDJobPaths& paths,
                           std::string_view blender_path, const Json& plan) {
  const fs::path out = resolve_output_dir(paths);
  const fs::path model = out / "model.blend";
  if (!fs::is_regular_file(model)) return Json::object();
  // Tested after the model check: a cancelled job without a model returns {} instead of throwing.
  if (services.controls.cancel != nullptr && services.controls.cancel->load()) throw BlenderRunCancelled();

  const Json targets = expected_targets(plan);
  const fs::path script_path = paths.scripts / "qa_analysis.py";
  // The script carries this path into another process, so it is made absolute. weakly_canonical
  // accepts a file that does not exist yet.
  const fs::path analysis_path = fs::weakly_canonical(fs::absolute(paths.logs / "qa_analysis.json"));
  files::write_atomic(script_path, with_qa_analysis_inputs(three_d_qa_analysis_script_text(), targets, analysis_path));
  // A previous run's analysis must not pass for this run's.
  fs::remove(analysis_path);

  const BlenderRunResult run = run_blender_with_blend(blender_path, model, script_path, paths, services.timeout(kAnalysisTimeoutSeconds),
                                                      kLogPrefix, services.controls);
  // Exit code 0 alone is not enough, because the parsing below needs the file.
  const bool ok = run.exit_code == 0 && fs::exists(analysis_path);
  services.console(std::string("[3D QA] geometry analysis ") + (ok ? "OK" : "FAILED") +
                   " expected=" + (targets.empty() ? std::string("n/a") : json::dump(targets)));
  if (!ok) {
    const std::string err = read_log_text(paths.logs / (std::string(kLogPrefix) + "_stderr.log"));
    diagnostics::runtime_diagnostic_write(
        services.runtime_log, "THREE_D_GEOMETRY_QA_FAILED",
        Json{{"task_id", task_id}, {"exit_code", run.exit_code}, {"stderr", redact::redact_secrets(err, 600)}});
    return Json::object();
  }

  // build_repair_geometry_plan throws PlanError for a non-object, so a plan that counts as empty
  // becomes {} here. The reference keeps the temporary alive until the function ends.
  const Json& plan_or_empty = value::is_empty(plan) ? Json::object() : plan;
  Json analysis;
  try {
    const std::string raw = files::read_or_throw(analysis_path);
    // A plain runtime_error is the base of system_error, not a kind of it, so neither handler
    // below takes this throw or the one for a non-object.
    if (!text::is_valid_utf8(raw)) throw std::runtime_error("qa_analysis.json is not UTF-8");
    analysis = json::parse(raw);
    if (!analysis.is_object()) throw std::runtime_error("qa_analysis.json does not hold an object");
    write_json(out / "qa_analysis.json", analysis);
    write_quality_reports(paths, analysis, plan_or_empty);
    // The contract takes its targets from the failure, disconnected-part and floating-object lists
    // of the analysis. The attempt is fixed at 1.
    const Json contract = build_repair_geometry_plan(plan_or_empty, analysis, 1);
    write_json(paths.plan / "repair_geometry_plan.json", contract);
    write_json(out / "repair_geometry_plan.json", contract);
  } catch (const std::system_error& e) {
    services.console("[3D QA] report persistence failed: " + redact::redact_secrets(e.what(), 200));
    return Json::object();
  } catch (const json::ParseError& e) {
    services.console("[3D QA] report persistence failed: " + redact::redact_secrets(e.what(), 200));
    return Json::object();
  }
  return analysis;
}

}  // namespace morvat::three_d
