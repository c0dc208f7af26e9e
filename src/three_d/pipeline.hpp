#pragma once
// The run of one 3D job, on its runner thread: Blender detection, the reference picture, the
// enhanced attempt in the candidate folder (geometry plan, compiled build script, Blender build
// with runtime repair, white-model and studio renders, geometry check, before/after comparison,
// gate, at most one targeted repair, promotion) and, when that fails, the basic path (a plan and a
// build script written by the chat model). Every outcome goes into the job record and folder.
//
// Cancellation: the job's flag is tested before each step and by every record update under the
// store's lock; chat calls and Blender children end on it. A cancelled run writes nothing more,
// falls back to nothing and leaves the record "CANCELLED".
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/locations.hpp"
#include "models/three_d.hpp"
#include "three_d/agent_context.hpp"
#include "three_d/agent_settings.hpp"
#include "three_d/blender.hpp"
#include "three_d/job_files.hpp"
#include "three_d/job_store.hpp"
#include "three_d/renders.hpp"

namespace morvat::three_d {

// The Blender runs after a build and the comparison picture. Each gets the job context whose
// paths are the candidate's; the program's own steps are post_build_steps(); tests replace them.
struct PostBuildSteps {
  // Outcome words ("white:<tier>", "failed", "skipped_no_blend"; "studio:<tier>", "agent_fallback").
  std::function<std::string(const ThreeDJobContext&, const std::string& blender_path, const BlenderStepServices&,
                            const std::string& quality)>
      white_model, studio_preview;
  // The analysis record, or an empty object.
  std::function<Json(const ThreeDJobContext&, const std::string& blender_path, const BlenderStepServices&,
                     const Json& plan)>
      geometry_analysis;
  // True when before_after_comparison.png was made. media::ImageShortage: it could not be made
  // for want of a thread, which the gate counts as no failed check (the build goes on without it).
  std::function<bool(const ThreeDJobContext&)> before_after;
};
PostBuildSteps post_build_steps();

// What a run uses of the program.
struct ThreeDJobServices {
  AgentServices agent;
  ThreeDJobStore& store;
  const Locations& loc;  // base_dir (the build library), the media folders (references)
  BlenderSlots* slots = nullptr;
  DetectOptions detect = {};
  PostBuildSteps steps = post_build_steps();
};

// One job's run.
struct ThreeDJobRun {
  std::string task_id;
  models::ThreeDModelingRequest request;
  ThreeDJobPaths paths;
  std::string reference;  // the snapshot's full path, or any value three_d_reference_path accepts
  std::optional<ThreeDAgentRoute> route;
  std::shared_ptr<std::atomic<bool>> cancel;
};

void run_three_d_job(const ThreeDJobServices& services, const ThreeDJobRun& run);

// The basic path's report.
struct ThreeDBaselineOutcome {
  bool ok = false;
  std::optional<Json> qa;
  std::optional<Json> result;
  std::optional<std::string> error;
  std::optional<std::string> failed_stage;
};

// The basic path in the job's own folders. Reports failures in the outcome; throws only when
// writing error.log fails, and AgentCancelled / BlenderRunCancelled on cancellation.
// `started`: when the job's run began (steady clock), for `elapsed_ms`.
ThreeDBaselineOutcome run_v1_baseline(const ThreeDJobServices& services, const ThreeDJobContext& context,
                                      const models::ThreeDModelingRequest& request, const fs::path& input_path,
                                      const BlenderInfo& blender, std::chrono::steady_clock::time_point started);

// The fallback reason of a failure of the enhanced attempt, from its kind, its text and the job's
// status at that moment.
std::string fallback_reason(bool prepare_injection, const std::string& error_text, const std::string& status);

}  // namespace morvat::three_d
