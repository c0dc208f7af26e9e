// Real Blender runs (CTest label "blender") of the renderer, the geometry analyzer and a prepared
// build script, on tiny fixture scenes built in the test.
#include <gtest/gtest.h>

#include <fstream>

#include "blender_fixture.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "three_d/blender_scripts.hpp"
#include "three_d/script_prepare.hpp"

namespace morvat::three_d {
namespace {

namespace fs = std::filesystem;
using test::be32;
using test::read_file;

// Scene helpers for the fixture scripts: boxes given by their corners, meshes made in place (no
// object transform), so world boxes are exact.
constexpr std::string_view kSceneHelpers = R"py(
import bpy, bmesh

def clear():
    for obj in list(bpy.data.objects):
        bpy.data.objects.remove(obj, do_unlink=True)

def box(name, lo, hi, materials=()):
    mesh = bpy.data.meshes.new(name)
    bm = bmesh.new()
    bmesh.ops.create_cube(bm, size=1.0)
    for v in bm.verts:
        v.co = [(lo[i] + hi[i]) / 2 + v.co[i] * (hi[i] - lo[i]) for i in range(3)]
    bm.to_mesh(mesh)
    bm.free()
    for name_of_material in materials:
        mesh.materials.append(bpy.data.materials.get(name_of_material) or bpy.data.materials.new(name_of_material))
    obj = bpy.data.objects.new(name, mesh)
    bpy.context.scene.collection.objects.link(obj)
    return obj

def chair():
    box("Seat", (-0.25, -0.25, 0.42), (0.25, 0.25, 0.47), ("Oak", "Fabric"))
    for name, x, y in (("Leg_FL", -0.22, -0.22), ("Leg_FR", 0.2, -0.22), ("Leg_RL", -0.22, 0.2), ("Leg_RR", 0.2, 0.2)):
        box(name, (x, y, 0.0), (x + 0.02, y + 0.02, 0.42), ("Oak",))
    box("Back", (-0.25, 0.2, 0.47), (0.25, 0.25, 0.9), ("Oak",))
    box("Floor_Plane", (-1.5, -1.5, -0.01), (1.5, 1.5, 0.0))
)py";

// Runs the preview renderer, the geometry analyzer and prepared build scripts in a real Blender on
// small scenes of exact boxes. run_script writes a script into the job's folder and starts Blender
// on it, with or without a saved scene; build_chair uses it to leave the model.blend that the two
// chair tests then open. Results are read from marker lines in the output log, from the JSON
// report and from the picture's header. The edge cases share one Blender process, driven by a
// harness script that clears the scene between them.
class RealBlenderChecks : public test::BlenderJobTest {
 protected:

  // Without blend no saved scene is opened. The stem of name is handed on as the run's name, so
  // render_white_model.py runs as render_white_model.
  BlenderRunResult run_script(const std::string& name, const std::string& script,
                              const std::optional<fs::path>& blend = std::nullopt) {
    const fs::path path = paths.scripts / name;
    std::ofstream(path) << script;
    return run_blender_with_blend(info.path, blend, path, paths, 300, fs::path(name).stem().string(), controls);
  }

  // The assertions here return from this helper only; after a failure the calling test still goes
  // on. The scene includes Floor_Plane on purpose, so that both chair tests see a platform being
  // left out.
  void build_chair() {
    const std::string script = std::string(kSceneHelpers) + "clear()\nchair()\nbpy.ops.wm.save_as_mainfile(filepath=r\"" +
                               (paths.output / "model.blend").string() + "\")\n";
    const auto run = run_script("make_chair.py", script);
    ASSERT_EQ(run.exit_code, 0) << read_file(run.stderr_log);
    // Blender can end with 0 although the script failed, so the saved file is the real proof.
    ASSERT_TRUE(fs::is_regular_file(paths.output / "model.blend")) << read_file(run.stdout_log);
  }
};

TEST_F(RealBlenderChecks, WhiteModelRenderOfTheChair) {
  build_chair();
  // Kept to show at the end that the renderer, which removes the floor and swaps materials, does
  // so in memory only.
  const std::string blend_before = read_file(paths.output / "model.blend");
  // The filled renderer, with a look at the materials it left once it has rendered.
  std::string script = with_preview_output_path(three_d_render_preview_script_text(8, 100, true),
                                                paths.output / "white_model_preview.png");
  // The script was asked for 8 samples and 100 pixels; both are raised to their lower bounds, 16
  // and 256.
  EXPECT_NE(script.find("SAMPLES = 16\n"), std::string::npos);
  EXPECT_NE(script.find("RESOLUTION = 256\n"), std::string::npos);
  // These lines run in the same process after the render, so they see the scene as the renderer
  // left it. Material names are joined by a bar to show leftover slots.
  script += "\nfor o in bpy.context.scene.objects:\n"
            "    if o.type == 'MESH':\n"
            "        print('MATERIALS', o.name, '|'.join(m.name for m in o.data.materials), flush=True)\n";
  const auto run = run_script("render_white_model.py", script, paths.output / "model.blend");
  const std::string out = read_file(run.stdout_log);
  ASSERT_EQ(run.exit_code, 0) << out << read_file(run.stderr_log);
  EXPECT_NE(out.find("PREVIEW_PLATFORM_REMOVED Floor_Plane\n"), std::string::npos) << out;
  EXPECT_NE(out.find("PREVIEW_RENDER_OK\n"), std::string::npos) << out << read_file(run.stderr_log);
  int meshes = 0;
  for (const std::string& line : text::splitlines(out)) {
    // The backdrop is added after the materials were replaced.
    if (!text::starts_with(line, "MATERIALS ") || text::starts_with(line, "MATERIALS PreviewBackdrop")) continue;
    ++meshes;
    // The blank before the name matters: a seat that kept its first slot would print
    // Oak|__MORVAT_WHITE_MODEL__ and fail.
    EXPECT_TRUE(text::ends_with(line, " __MORVAT_WHITE_MODEL__")) << line;
  }
  // Without this count the loop would also pass on a log with no material lines at all.
  EXPECT_EQ(meshes, 6);  // the chair's six parts

  const std::string png = read_file(paths.output / "white_model_preview.png");
  // The 8-byte signature and the 25-byte header chunk make 33 bytes, which covers the width at 16,
  // the height at 20 and the colour type at 25.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  EXPECT_EQ(be32(png, 16), 256u);
  EXPECT_EQ(be32(png, 20), 256u);
  EXPECT_EQ(static_cast<int>(png[25]), 2);  // RGB, no alpha
  EXPECT_EQ(read_file(paths.output / "model.blend"), blend_before);
}

TEST_F(RealBlenderChecks, AnalysisOfTheChair) {
  build_chair();
  const std::string blend_before = read_file(paths.output / "model.blend");
  // The targets fit the chair: 0.5 / 0.9 = 0.555556 and 0.5 / 0.5 = 1.0. The third component name
  // holds a quote, a backslash and a newline, which must survive being written into the Python
  // source.
  const Json expected = json::parse(R"({"overall_width": 0.5, "overall_depth": 0.5, "overall_height": 0.9,
    "ratio_targets": {"overall_width_height": 0.555556, "overall_depth_height": 0.555556, "overall_width_depth": 1.0},
    "component_names": ["Seat", "front_legs", "name \" with \\ and\nbreak"], "required_components": ["seat", "arm_rest"],
    "silhouette": {}, "silhouette_targets": {}})");
  const fs::path report_path = paths.logs / "qa_analysis.json";
  // Expectations and report path are filled into the script text itself; the report is later read
  // back from that same path.
  const std::string script = with_qa_analysis_inputs(three_d_qa_analysis_script_text(), expected, report_path);
  const auto run = run_script("qa_analysis.py", script, paths.output / "model.blend");
  const std::string out = read_file(run.stdout_log);
  ASSERT_EQ(run.exit_code, 0) << out << read_file(run.stderr_log);
  EXPECT_NE(out.find("QA_PLATFORMS_EXCLUDED Floor_Plane\n"), std::string::npos) << out;
  EXPECT_NE(out.find("QA_ANALYSIS_OK\n"), std::string::npos) << out << read_file(run.stderr_log);
  const Json report = json::parse(read_file(report_path));
  std::vector<std::string> keys;
  for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
  // The keys are compared in sequence, so the order in which the analyzer writes them is pinned as
  // well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "object_count", "geometry_count", "mesh_count", "curve_count", "mesh_names", "materials",
                      "material_faces_ratio", "objects_without_material", "bbox_m", "expected_m", "proportion_error_pct",
                      "actual_ratios", "ratio_error_pct", "silhouette_error_pct", "component_bboxes",
                      "geometry_proportion_status", "silhouette_status", "missing_required_components",
                      "disconnected_parts", "floating_objects"}));
  // Six chair parts and Floor_Plane make 7; the geometry count below leaves the platform out.
  EXPECT_EQ(report["object_count"], 7);
  EXPECT_EQ(report["geometry_count"], 6);
  // Sorted and without repeats, although Oak is used by all six parts.
  EXPECT_EQ(report["materials"], json::parse(R"(["Fabric", "Oak"])"));
  // Floor_Plane has no material, so the ratio stays at 1.0 only because its faces are not counted.
  EXPECT_EQ(report["material_faces_ratio"], 1.0);
  // With the floor counted the width would be 3.0 and the height 0.91.
  EXPECT_EQ(report["bbox_m"], json::parse(R"({"width": 0.5, "depth": 0.5, "height": 0.9})"));
  // The expectations come back unchanged, the awkward component name included.
  EXPECT_EQ(report["expected_m"], expected);
  EXPECT_EQ(report["proportion_error_pct"], json::parse(R"({"overall_width": 0.0, "overall_depth": 0.0, "overall_height": 0.0})"));
  // The seat reaches from z 0.42 to 0.47, hence the height of 0.05.
  EXPECT_EQ(report["component_bboxes"]["Seat"]["bbox_m"], json::parse(R"({"width": 0.5, "depth": 0.5, "height": 0.05})"));
  EXPECT_FALSE(report["component_bboxes"].contains("front_legs"));  // no object holds "front" and "leg"
  // The required "seat" is met by the object Seat, so case does not matter; nothing matches
  // arm_rest.
  EXPECT_EQ(report["missing_required_components"], json::parse(R"(["arm_rest"])"));
  EXPECT_EQ(report["geometry_proportion_status"], "PASS");
  // No silhouette targets were given, so there is nothing to judge by.
  EXPECT_EQ(report["silhouette_status"], "UNVERIFIED");
  EXPECT_EQ(report["disconnected_parts"], Json::array());
  // The back starts at z 0.47, far above the ground, but rests on the seat and so does not float.
  EXPECT_EQ(report["floating_objects"], Json::array());
  EXPECT_EQ(read_file(paths.output / "model.blend"), blend_before);
}

// Several analyzer and renderer cases in one Blender process: each builds its scene, then runs
// the filled script text as Blender would.
TEST_F(RealBlenderChecks, AnalyzerAndRendererEdgeCases) {
  // Here expected is what the analyzer is given, not what its report should hold; the checks on
  // the reports stand further down. scene is Python that calls the box helper.
  struct Case {
    const char* scene;
    Json expected;
  };
  // The position in this array names the case files and is the number passed to report below, so
  // new cases belong at the end.
  const Case cases[] = {
      // 0: boxes 0.05 apart touch.
      {"box('A', (0, 0, 0), (1, 1, 1))\nbox('B', (1.05, 0, 0), (2, 1, 1))\n", Json::object()},
      // 1: 0.07 apart they do not.
      {"box('A', (0, 0, 0), (1, 1, 1))\nbox('B', (1.07, 0, 0), (2, 1, 1))\n", Json::object()},
      // 2: lift threshold 0.12 of a 1 m model: a part at the threshold is not floating, above it is.
      {"box('Tall', (0, 0, 0), (0.2, 0.2, 1))\nbox('AtThreshold', (0.5, 0.5, 0.12), (0.7, 0.7, 0.3))\n"
       "box('Lifted', (1, 1, 0.13), (1.2, 1.2, 0.3))\nbox('Shelf', (0, 0, 0.5), (0.2, 0.2, 0.55))\n",
       Json::object()},
      // 3: legs and required components.
      {"box('Leg_Rear_L', (0, 0, 0), (0.1, 0.1, 0.5))\nbox('Leg_Rear_R', (0.3, 0, 0), (0.4, 0.1, 0.5))\n"
       "box('Seat Cushion Main', (0, 0, 0.5), (0.4, 0.4, 0.65))\n",
       json::parse(R"({"component_names": ["rear_legs", "seat cushion main", "arm"],
                     "required_components": ["rear_legs", "seat_cushion", "back_rest"]})")},
      // 4: an empty scene.
      {"", json::parse(R"({"overall_width": 1.0, "ratio_targets": {"overall_width_height": 1.0},
                          "silhouette_targets": {"overall_width_height": 1.2}})")},
  };
  // The helpers come first because each case calls clear and box from the harness's own scope.
  std::string harness = std::string(kSceneHelpers);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const fs::path report = paths.logs / ("case_" + std::to_string(i) + ".json");
    const fs::path script = paths.scripts / ("case_" + std::to_string(i) + ".py");
    std::ofstream(script) << with_qa_analysis_inputs(three_d_qa_analysis_script_text(), cases[i].expected, report);
    // clear keeps the boxes of one case out of the next. Each script runs in a fresh dictionary,
    // so its names cannot replace the harness's helpers, and with __name__ set to __main__ as in a
    // direct run.
    harness += "clear()\n" + std::string(cases[i].scene) + "exec(compile(open(r\"" + script.string() +
               "\", encoding='utf-8').read(), 'qa_analysis.py', 'exec'), {'__name__': '__main__'})\n";
  }
  // A scene of cameras and lights only: the renderer skips and writes nothing.
  const fs::path picture = paths.output / "skipped.png";
  std::ofstream(paths.scripts / "render_skip.py") << with_preview_output_path(three_d_render_preview_script_text(), picture);
  // A new object is not part of the scene until it is linked, so the camera is linked by hand.
  harness += "clear()\nbpy.data.objects.new('Cam', bpy.data.cameras.new('Cam'))\n"
             "bpy.context.scene.collection.objects.link(bpy.data.objects['Cam'])\n"
             "exec(compile(open(r\"" + (paths.scripts / "render_skip.py").string() +
             "\", encoding='utf-8').read(), 'render_preview.py', 'exec'), {'__name__': '__main__'})\n";
  const auto run = run_script("harness.py", harness);
  const std::string out = read_file(run.stdout_log);
  ASSERT_EQ(run.exit_code, 0) << out;
  // An uncaught error in one case ends the harness and leaves the later reports unwritten, so it
  // is caught here before they are read.
  ASSERT_EQ(out.find("Traceback"), std::string::npos) << out;
  auto report = [&](int i) { return json::parse(read_file(paths.logs / ("case_" + std::to_string(i) + ".json"))); };

  EXPECT_EQ(report(0)["disconnected_parts"], Json::array());
  // Neither box touches the other, so both are named.
  EXPECT_EQ(report(1)["disconnected_parts"], json::parse(R"(["A", "B"])"));
  // Tall makes the model 1 m high, so the limit is 0.12: AtThreshold starts right there and
  // passes, Lifted starts at 0.13. Shelf starts at 0.5 but overlaps Tall, so it is not floating.
  EXPECT_EQ(report(2)["floating_objects"], json::parse(R"(["Lifted"])"));
  const Json legs = report(3);
  EXPECT_EQ(legs["component_bboxes"]["rear_legs"]["object_names"], json::parse(R"(["Leg_Rear_L", "Leg_Rear_R"])"));
  // The box spans both legs together: x from 0 to 0.4, although each leg is only 0.1 wide.
  EXPECT_EQ(legs["component_bboxes"]["rear_legs"]["bbox_m"], json::parse(R"({"width": 0.4, "depth": 0.1, "height": 0.5})"));
  EXPECT_TRUE(legs["component_bboxes"].contains("seat cushion main"));
  // A component that matches no object gets no entry at all, not an empty one.
  EXPECT_FALSE(legs["component_bboxes"].contains("arm"));
  // seat_cushion is met by "Seat Cushion Main": an underscore stands for a blank, and part of the
  // object's name is enough.
  EXPECT_EQ(legs["missing_required_components"], json::parse(R"(["back_rest"])"));
  EXPECT_EQ(legs["material_faces_ratio"], 0.0);
  // The case's three boxes were made without a material list.
  EXPECT_EQ(legs["objects_without_material"], 3);
  const Json empty = report(4);
  // An empty scene still gives the full report, as many keys as the chair's list above.
  EXPECT_EQ(empty.size(), 20u);
  EXPECT_EQ(empty["object_count"], 0);
  EXPECT_EQ(empty["bbox_m"], json::parse(R"({"width": 0.0, "depth": 0.0, "height": 0.0})"));
  // Case 4 sets targets for width, ratio and silhouette, but with a box of zero size no error is
  // worked out. With no errors listed, both statuses below are PASS.
  EXPECT_EQ(empty["proportion_error_pct"], Json::object());
  EXPECT_EQ(empty["ratio_error_pct"], Json::object());
  EXPECT_EQ(empty["silhouette_error_pct"], Json::object());
  EXPECT_EQ(empty["geometry_proportion_status"], "PASS");
  EXPECT_EQ(empty["silhouette_status"], "PASS");

  // Skipping is reported with its reason and is not a script error; no picture is written.
  EXPECT_NE(out.find("PREVIEW_RENDER_SKIPPED: no measurable mesh geometry\n"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(picture));
}

// A prepared build script that aims at "../output" and at the system's temporary folder leaves
// its files in the job's output folder only.
TEST_F(RealBlenderChecks, PreparedScriptWritesOnlyIntoTheOutputFolder) {
  // The job folder's name makes the temporary path this run's own, so the last check is not misled
  // by another job's files.
  const std::string tmp_name = "morvat-prepare-" + paths.root.filename().string();
  // The script asks for two places: a relative output folder and an absolute path under /tmp.
  // prepare_generated_script has to redirect these before the run.
  const std::string script = "import bpy\nimport os\nOUT_DIR = os.path.abspath(\"../output\")\n"
                             "GLB_PATH = \"/tmp/" + tmp_name + "/chair.glb\"\n"
                             "bpy.ops.mesh.primitive_cube_add(size=0.5)\n"
                             "os.makedirs(OUT_DIR, exist_ok=True)\n"
                             "bpy.ops.wm.save_as_mainfile(filepath=os.path.join(OUT_DIR, \"model.blend\"))\n"
                             "os.makedirs(os.path.dirname(GLB_PATH), exist_ok=True)\n"
                             "bpy.ops.export_scene.gltf(filepath=GLB_PATH, export_format=\"GLB\")\n";
  const std::string prepared = prepare_generated_script(script, paths);
  const fs::path path = paths.scripts / "generated_modeling_script.py";
  std::ofstream(path) << prepared;
  const auto run = run_blender(info.path, path, paths, 300, controls);
  ASSERT_EQ(run.exit_code, 0) << read_file(run.stderr_log);
  EXPECT_EQ(read_file(run.stdout_log).find("Traceback"), std::string::npos) << read_file(run.stdout_log);
  EXPECT_TRUE(fs::is_regular_file(paths.output / "model.blend"));
  // The subfolder from the /tmp path is kept beneath the output folder, so chair.glb is not
  // flattened into it.
  EXPECT_TRUE(fs::is_regular_file(paths.output / tmp_name / "chair.glb"));
  // This is where "../output" would lead if it were taken from the job's root folder.
  EXPECT_FALSE(fs::exists(paths.root.parent_path() / "output"));
  EXPECT_FALSE(fs::exists(fs::path("/tmp") / tmp_name));
}

}  // namespace
}  // namespace morvat::three_d
