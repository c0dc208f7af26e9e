#pragma once
// The two fixed renders of a finished model.blend: a neutral grey white-model view for the
// geometry check (white_model_preview.png) and the studio product shot that replaces preview.png.
// Each runs Blender headless on the model with the built-in renderer, blocks until Blender ends
// or times out, and reports an outcome word instead of raising for a failed render.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "diagnostics/console.hpp"
#include "diagnostics/runtime_log.hpp"
#include "three_d/blender.hpp"
#include "three_d/job_files.hpp"

namespace morvat::three_d {

// What the Blender steps after a build (renders, geometry check) use of the program: the
// diagnostics log, the console and the controls of every Blender run (cancel flag, slots, PATH).
struct BlenderStepServices {
  diagnostics::RuntimeDiagnosticsLog& runtime_log;
  diagnostics::LineSink console = diagnostics::stdout_lines();
  RunControls controls = {};
  // When 0 or more, every run's time-out is at most this (tests; controls.min_timeout still
  // applies, so 0 gives exactly that floor).
  int timeout_cap_seconds = -1;

  int timeout(int seconds) const {
    return timeout_cap_seconds >= 0 && timeout_cap_seconds < seconds ? timeout_cap_seconds : seconds;
  }
};

// Studio samples and square picture size of a tier ("fast", "standard", "fine").
struct PreviewTier {
  std::int64_t samples;
  std::int64_t resolution;
};
// The tier's row; "standard" for any other word.
PreviewTier preview_tier(std::string_view tier);

// Everything one render needs, derived from the quality value.
struct RenderSettings {
  std::string tier;  // normalised quality
  std::int64_t samples;
  std::int64_t resolution;
  int timeout_seconds;
};
// Studio: the tier's row; 900 s at "fine", else 600 s.
RenderSettings studio_render_settings(const Json& quality);
// White model: max(32, samples / 2), min(1024, resolution), 600 s.
RenderSettings white_render_settings(const Json& quality);

// The studio render: scripts/render_preview.py over output/model.blend into output/preview.png
// (output = resolve_output_dir), logs "preview_render_*". Returns "studio:<tier>" when Blender
// exited 0, printed "PREVIEW_RENDER_OK" and left a non-empty picture; "agent_fallback" otherwise
// (with a THREE_D_PREVIEW_RENDER_FAILED diagnostics record); "skipped_no_blend" without a model,
// nothing written. Throws when the script cannot be written (an output path unfit for a script
// line included: UnsafeOutputDir), Blender cannot be started, or the run is cancelled
// (BlenderRunCancelled).
std::string render_unified_preview(const BlenderStepServices& services, std::string_view task_id,
                                   const ThreeDJobPaths& paths, std::string_view blender_path, const Json& quality);

// The white-model render: scripts/render_white_model.py into output/white_model_preview.png,
// logs "white_model_render_*". Returns "white:<tier>", "failed" or "skipped_no_blend"; throws
// as above.
std::string render_white_model(const BlenderStepServices& services, std::string_view task_id,
                               const ThreeDJobPaths& paths, std::string_view blender_path, const Json& quality);

}  // namespace morvat::three_d
