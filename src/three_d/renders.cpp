/*
 * Renders a finished model through Blender as a studio picture or a white model, and reports the
 * outcome as a word. Each public function derives its settings from the quality value and passes
 * them with a RenderKind to render(), which writes the script, runs Blender and judges the result.
 * A failed studio render also leaves a diagnostics record, while a failed white-model render shows
 * only on the console and in the returned word.
 */
#include "three_d/renders.hpp"

#include <algorithm>

#include "core/files.hpp"
#include "core/redact.hpp"
#include "three_d/blender_scripts.hpp"
#include "three_d/quality.hpp"
#include "three_d/runtime_error.hpp"

namespace morvat::three_d {
namespace {

// Must match what the render script prints. By default Blender can exit with 0 although its Python
// script raised an error, so the exit code alone does not prove a render.
constexpr std::string_view kRenderOk = "PREVIEW_RENDER_OK";

// Each kind has its own picture, script and log names, so the two renders of one job do not
// overwrite each other's files.
struct RenderKind {
  bool white_model;
  std::string_view picture;
  std::string_view script;
  std::string_view log_prefix;
};
constexpr RenderKind kStudio = {false, "preview.png", "render_preview.py", "preview_render"};
constexpr RenderKind kWhite = {true, "white_model_preview.png", "render_white_model.py", "white_model_render"};

// What one render did; `rendered` is the verdict of exit code, marker and picture together.
struct RenderRun {
  bool rendered = false;
  BlenderRunResult run;
};

void throw_if_cancelled(const RunControls& controls) {
  // A null flag means the run cannot be cancelled from here.
  if (controls.cancel != nullptr && controls.cancel->load()) throw BlenderRunCancelled();
}

// The shared body: nullopt when there is no model to render.
std::optional<RenderRun> render(const BlenderStepServices& services, const ThreeDJobPaths& paths,
                                std::string_view blender_path, const RenderKind& kind, const RenderSettings& settings) {
  const fs::path out = resolve_output_dir(paths);
  const fs::path model = out / "model.blend";
  const fs::path picture = out / kind.picture;
  // Tested before the cancel flag and before any write, so a job without a model leaves no script
  // behind and gives nullopt even when cancelled.
  if (!fs::is_regular_file(model)) return std::nullopt;
  throw_if_cancelled(services.controls);

  const std::string script = with_preview_output_path(
      three_d_render_preview_script_text(settings.samples, settings.resolution, kind.white_model), picture);
  const fs::path script_path = paths.scripts / kind.script;
  files::write_atomic(script_path, script);

  RenderRun r;
  r.run = run_blender_with_blend(blender_path, model, script_path, paths, services.timeout(settings.timeout_seconds), kind.log_prefix,
                                 services.controls);
  // The name must be built from the same prefix that was given to the run above.
  const std::string out_text = read_log_text(paths.logs / (std::string(kind.log_prefix) + "_stdout.log"));
  std::error_code ec;
  // A picture may remain from an earlier step, so its presence counts only together with the exit
  // code and the marker. `ec` is tested last because file_size() returns a huge value on an error,
  // which would pass as non-empty.
  r.rendered = r.run.exit_code == 0 && out_text.find(kRenderOk) != std::string::npos &&
               fs::is_regular_file(picture, ec) && fs::file_size(picture, ec) > 0 && !ec;
  return r;
}

std::string tier_line(const RenderSettings& s) {
  return " tier=" + s.tier + " samples=" + std::to_string(s.samples) + " res=" + std::to_string(s.resolution);
}

}  // namespace

// The match is exact, so "Fine" would get the standard row. The settings functions normalise the
// word first.
PreviewTier preview_tier(std::string_view tier) {
  if (tier == "fast") return {96, 1024};
  if (tier == "fine") return {384, 1280};
  return {192, 1024};
}

// The fine tier takes about three times the samples over the whole picture, 384 x 1280 x 1280
// against 192 x 1024 x 1024, and has the longer time-out.
RenderSettings studio_render_settings(const Json& quality) {
  const std::string tier = three_d_normalize_quality(quality);
  const PreviewTier row = preview_tier(tier);
  return {tier, row.samples, row.resolution, tier == "fine" ? 900 : 600};
}

// With the present rows, fast gives 48 samples, standard 96 and fine 192, each at 1024. The floor
// of 32 takes effect only if a row drops below 64 samples.
RenderSettings white_render_settings(const Json& quality) {
  const std::string tier = three_d_normalize_quality(quality);
  const PreviewTier row = preview_tier(tier);
  return {tier, std::max<std::int64_t>(32, row.samples / 2), std::min<std::int64_t>(1024, row.resolution), 600};
}

std::string render_unified_preview(const BlenderStepServices& services, std::string_view task_id,
                                   const ThreeDJobPaths& paths, std::string_view blender_path, const Json& quality) {
  const RenderSettings settings = studio_render_settings(quality);
  const auto r = render(services, paths, blender_path, kStudio, settings);
  if (!r) return "skipped_no_blend";
  services.console(std::string("[3D PREVIEW] unified studio render ") + (r->rendered ? "OK" : "FAILED") +
                   tier_line(settings));
  if (r->rendered) return "studio:" + settings.tier;
  const std::string err = read_log_text(paths.logs / (std::string(kStudio.log_prefix) + "_stderr.log"));
  // Blender's error output can hold arbitrary text, so it goes through redact_secrets() before it
  // enters the log.
  diagnostics::runtime_diagnostic_write(services.runtime_log, "THREE_D_PREVIEW_RENDER_FAILED",
                                        Json{{"task_id", task_id},
                                             {"tier", settings.tier},
                                             {"exit_code", r->run.exit_code},
                                             {"stderr", redact::redact_secrets(err, 600)}});
  return "agent_fallback";
}

// The task id is unused because no diagnostics record is written here.
std::string render_white_model(const BlenderStepServices& services, std::string_view /*task_id*/,
                               const ThreeDJobPaths& paths, std::string_view blender_path, const Json& quality) {
  const RenderSettings settings = white_render_settings(quality);
  const auto r = render(services, paths, blender_path, kWhite, settings);
  if (!r) return "skipped_no_blend";
  services.console(std::string("[3D WHITE MODEL] render ") + (r->rendered ? "OK" : "FAILED"));
  return r->rendered ? "white:" + settings.tier : "failed";
}

}  // namespace morvat::three_d
