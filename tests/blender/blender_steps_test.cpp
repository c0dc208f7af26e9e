// Real Blender runs (CTest label "blender") of the steps after a build: the white-model render at
// tier fast, the geometry check against the plan and the comparison picture.
#include <gtest/gtest.h>

#include <fstream>

#include "blender_fixture.hpp"
#include "core/json.hpp"
#include "diagnostics/runtime_log.hpp"
#include "three_d/build_script.hpp"
#include "three_d/comparison.hpp"
#include "three_d/expected_dimensions.hpp"
#include "three_d/geometry_check.hpp"
#include "three_d/geometry_plan.hpp"
#include "three_d/renders.hpp"

namespace morvat::three_d {
namespace {

namespace fs = std::filesystem;
using test::be32;
using test::read_file;

// Builds a small stool with the installed Blender, then runs the later job steps on the files that
// build leaves behind. The plan is normalized, compiled to a script and run; the white render, the
// geometry analysis and the comparison picture follow, all sharing the fixture's job folders. The
// build has to come first, because the test copies its preview and the analysis measures its
// model. Results are read back from disk as well as from return values, so the reports written for
// a job are checked too.
class RealBlenderSteps : public test::BlenderJobTest {};

TEST_F(RealBlenderSteps, WhiteModelCheckAndComparisonOfABuiltModel) {
  // A stool whose seat carries quotes in its name: the check must measure it by that name.
  const std::string seat = "seat ''' \"x\"";
  // The width is text with a unit and the other sizes are plain metres, so normalizing has to
  // handle both. The parts add up to the stated size: the legs span 0 to 0.42 m, and the seat,
  // centred at 0.445 and 0.05 high, spans 0.42 to 0.47 m.
  Json reply = json::parse(R"({"product_type": "stool", "dimensions": {"width": "500mm", "depth": 0.4, "height": 0.47},
    "components": [
    {"geometry_type": "rounded_box", "dimensions": {"width_m": 0.5, "depth_m": 0.4, "height_m": 0.05},
     "position": [0, 0, 0.445]},
    {"id": "leg_fl", "geometry_type": "box", "dimensions": {"width_m": 0.04, "depth_m": 0.04, "height_m": 0.42},
     "position": [-0.2, -0.15, 0.21]},
    {"id": "leg_fr", "geometry_type": "box", "dimensions": {"width_m": 0.04, "depth_m": 0.04, "height_m": 0.42},
     "position": [0.2, -0.15, 0.21]},
    {"id": "leg_rl", "geometry_type": "box", "dimensions": {"width_m": 0.04, "depth_m": 0.04, "height_m": 0.42},
     "position": [-0.2, 0.15, 0.21]},
    {"id": "leg_rr", "geometry_type": "box", "dimensions": {"width_m": 0.04, "depth_m": 0.04, "height_m": 0.42},
     "position": [0.2, 0.15, 0.21]}]})");
  // Set after parsing so that the quotes need no JSON escaping inside the literal. The seat has
  // neither id nor name until here.
  reply["components"][0]["id"] = seat;
  reply["components"][0]["name"] = seat;
  const Json plan = normalize_geometry_plan(reply);
  fs::copy_file(build_library_path(MORVAT_SOURCE_DIR), paths.scripts / kBuildLibraryFile);
  const fs::path build_script = paths.scripts / "generated_modeling_script.py";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // script before Blender opens it.
  std::ofstream(build_script) << compile_geometry_plan_to_script(plan, paths.output);
  const BlenderRunResult build = run_blender(info.path, build_script, paths, 300, controls);
  ASSERT_EQ(build.exit_code, 0) << read_file(build.stderr_log);
  ASSERT_TRUE(fs::is_regular_file(paths.output / "preview.png")) << read_file(build.stdout_log);
  fs::copy_file(paths.output / "preview.png", paths.output / "agent_preview_before_qa.png");

  diagnostics::RuntimeDiagnosticsLog log(env);
  std::vector<std::string> lines;
  // The callback copies each line into a string, because a string_view need not stay valid after
  // the call.
  BlenderStepServices services{log, [&](std::string_view l) { lines.emplace_back(l); }, controls};
  const std::string task = paths.root.filename().string();

  // The white model only: the studio render runs the same script with more samples (its real run
  // is part of the end-to-end job test), and Cycles takes every core while it renders.
  EXPECT_EQ(render_white_model(services, task, paths, info.path, " Fast "), "white:fast")
      << read_file(paths.logs / "white_model_render_stdout.log");
  const std::string png = read_file(paths.output / "white_model_preview.png");
  // A PNG has an 8-byte signature and a 25-byte IHDR chunk, 33 bytes in all. Within them the width
  // starts at byte 16, the height at 20, and the colour type is byte 25, so this check keeps the
  // reads below in range.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(be32(png, 16), 1024u);
  EXPECT_EQ(be32(png, 20), 1024u);
  EXPECT_EQ(static_cast<int>(png[25]), 2);  // RGB

  const Json analysis = run_geometry_analysis(services, task, paths, info.path, plan);
  ASSERT_FALSE(analysis.empty()) << read_file(paths.logs / "qa_analysis_stdout.log")
                                 << read_file(paths.logs / "qa_analysis_stderr.log");
  EXPECT_EQ(analysis["expected_m"], expected_targets(plan));
  // Fatal on failure, since the lookups below need this key to exist.
  ASSERT_TRUE(analysis["component_bboxes"].contains(seat)) << analysis["component_bboxes"] << analysis["mesh_names"]
                                                           << analysis["expected_m"]["component_names"];
  const Json& box = analysis["component_bboxes"][seat]["bbox_m"];
  // The tolerance is 2 mm, so a width from 0.498 to 0.502 m passes.
  EXPECT_NEAR(box["width"].get<double>(), 0.5, 0.002) << analysis["component_bboxes"];
  EXPECT_NEAR(box["height"].get<double>(), 0.05, 0.002);
  EXPECT_EQ(analysis["geometry_proportion_status"], "PASS") << analysis["proportion_error_pct"];
  const Json proportion = json::parse(read_file(paths.output / "proportion_qa_report.json"));
  EXPECT_EQ(proportion["status"], "PASS");
  EXPECT_EQ(proportion["actual_m"], analysis["bbox_m"]);
  EXPECT_TRUE(fs::is_regular_file(paths.output / "silhouette_qa_report.json"));
  EXPECT_EQ(read_file(paths.plan / "repair_geometry_plan.json"), read_file(paths.output / "repair_geometry_plan.json"));

  EXPECT_TRUE(build_before_after(paths));
  const std::string comparison = read_file(paths.output / "before_after_comparison.png");
  ASSERT_GT(comparison.size(), 33u);
  EXPECT_EQ(be32(comparison, 16), 1536u);
  EXPECT_EQ(be32(comparison, 20), 768u);
  // Only the white render and the analysis were given these services, so the two lines come from
  // them together.
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_TRUE(diagnostics::runtime_diagnostic_recent(log, 100).empty());
}

}  // namespace
}  // namespace morvat::three_d
