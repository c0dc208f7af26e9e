#pragma once
// The geometry check of a built model: Blender runs the built-in analyzer on model.blend against
// the targets of the plan (expected_targets), and a successful analysis is copied next to the
// model, turned into the proportion and silhouette reports and into a repair contract. Best
// effort: a failed run records a diagnostics event and yields {}.
#include <string_view>

#include "core/json.hpp"
#include "three_d/job_files.hpp"
#include "three_d/renders.hpp"

namespace morvat::three_d {

// Runs the check in the folders of `paths` (the candidate's in the enhanced path) and returns the
// analysis object, or {} when there is no model.blend (nothing written), when the run failed
// (exit code not 0, time-out, no analysis file; THREE_D_GEOMETRY_QA_FAILED diagnostics event) or
// when the analysis could not be read as JSON or persisted ("[3D QA] report persistence failed"
// console line). On success it writes output/qa_analysis.json, both reports and
// repair_geometry_plan.json in plan/ and output/. An analysis left by an earlier run is removed
// before Blender starts, so it is never taken for this run's. The targets reach the analyzer only
// as base64 of their JSON.
// Throws when the script cannot be written (UnsafeOutputDir for a path unfit for a script line),
// Blender cannot be started, the run is cancelled (BlenderRunCancelled), the analysis is not UTF-8
// or not an object, or the repair contract cannot be built (PlanError).
Json run_geometry_analysis(const BlenderStepServices& services, std::string_view task_id, const ThreeDJobPaths& paths,
                           std::string_view blender_path, const Json& plan);

// Writes proportion_qa_report.json and then silhouette_qa_report.json into the resolved output
// folder and returns {proportion, silhouette}. Missing analysis keys take their defaults
// (statuses "FAIL", objects {}, visual_center null); present keys are copied, null included.
// Throws on a failed write.
Json write_quality_reports(const ThreeDJobPaths& paths, const Json& analysis, const Json& plan);

}  // namespace morvat::three_d
