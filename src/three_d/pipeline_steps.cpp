// The program's post-build steps of the enhanced attempt.
#include "three_d/comparison.hpp"
#include "three_d/geometry_check.hpp"
#include "three_d/pipeline.hpp"
#include "three_d/renders.hpp"

namespace morvat::three_d {

// Binds the four steps to their functions. The lambdas capture nothing and take all they need as
// arguments, so the returned object has no lifetime ties; the context passed in must have its
// paths set.
PostBuildSteps post_build_steps() {
  PostBuildSteps steps;
  steps.white_model = [](const ThreeDJobContext& c, const std::string& blender, const BlenderStepServices& s,
                         const std::string& quality) {
    return render_white_model(s, c.task_id, *c.paths, blender, Json(quality));
  };
  steps.studio_preview = [](const ThreeDJobContext& c, const std::string& blender, const BlenderStepServices& s,
                            const std::string& quality) {
    return render_unified_preview(s, c.task_id, *c.paths, blender, Json(quality));
  };
  steps.geometry_analysis = [](const ThreeDJobContext& c, const std::string& blender, const BlenderStepServices& s,
                               const Json& plan) { return run_geometry_analysis(s, c.task_id, *c.paths, blender, plan); };
  // Works from the job's paths alone, which is why this step takes no Blender path or services.
  steps.before_after = [](const ThreeDJobContext& c) { return build_before_after(*c.paths); };
  return steps;
}

}  // namespace morvat::three_d
