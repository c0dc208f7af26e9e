// Real Blender runs (CTest label "blender"): a compiled plan builds, saves, exports glTF and
// renders; measured in Blender, the parts have the planned sizes and places.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "blender_fixture.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "three_d/build_script.hpp"
#include "three_d/geometry_plan.hpp"

namespace morvat::three_d {
namespace {

namespace fs = std::filesystem;
using test::be32;
using test::read_file;

// Turns geometry plans into modeling scripts, runs them in the installed Blender and checks the
// files they leave. A reply passes through normalize_geometry_plan, then build compiles it, writes
// the script and runs it; exit code, logs and the output folder carry the result back. The glTF
// header is read with le32 and the PNG header with be32. Sizes and places come from a second
// Blender run over the saved model.blend, which prints them as one JSON line. le32 copies four
// bytes as they lie, so it needs a little-endian host and a length checked beforehand.
std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

class RealBlender : public test::BlenderJobTest {
 protected:
  void SetUp() override {
    BlenderJobTest::SetUp();
    // A skip in the base SetUp returns from that function only, so this override has to stop by
    // itself.
    if (IsSkipped()) return;
    // The library goes into the folder that build writes the script to. copy_file without options
    // throws when the target exists, so that folder must not hold one yet.
    fs::copy_file(build_library_path(MORVAT_SOURCE_DIR), paths.scripts / kBuildLibraryFile);
  }

  BlenderRunResult build(const Json& plan) {
    const fs::path script = paths.scripts / "generated_modeling_script.py";
    // The unnamed stream closes at the end of this statement, so the script is complete on disk
    // before Blender starts.
    std::ofstream(script) << compile_geometry_plan_to_script(plan, paths.output);
    return run_blender(info.path, script, paths, 300, controls);
  }
};

TEST_F(RealBlender, DiscoveryFindsTheInstalledBlender) {
  // The path is the bare command name, not a resolved location.
  EXPECT_EQ(info.path, "blender");
  EXPECT_TRUE(text::starts_with(info.version, "Blender ")) << info.version;
  EXPECT_EQ(info.version.find('\n'), std::string::npos);
}

TEST_F(RealBlender, CompiledPlanBuildsExportsAndRenders) {
  // Quotes of both kinds, a blank and a non-ASCII character must survive the generated Python, the
  // object name, the glTF export and the measuring output.
  const std::string seat_id = "seat \"座\" 'x'";
  // The components differ in what they leave out: some have only a name, leg_right has no
  // dimensions, rail is placed by its curve and arm_left by its connection points.
  Json reply = json::parse(R"({"product_type": "armchair", "components": [
    {"name": "seat", "geometry_type": "rounded_box", "dimensions": {"width_m": 0.5, "depth_m": 0.45, "height_m": 0.05},
     "position": [0.1, 0.05, 0.45]},
    {"id": "top_panel", "geometry_type": "panel_surface", "dimensions": {"width_m": 1.0, "depth_m": 0.2, "height_m": 0.02},
     "position": [0, 0.4, 0.9], "rotation": [0, 0, 90]},
    {"id": "cushion", "geometry_type": "cushion_volume", "dimensions": {"width_m": 0.46, "depth_m": 0.42, "height_m": 0.1},
     "position": [0.1, 0.05, 0.53]},
    {"id": "backrest", "geometry_type": "sculpted_panel", "dimensions": {"width_m": 0.5, "depth_m": 0.06, "height_m": 0.4},
     "position": [0.1, 0.25, 0.75], "rotation": [10, 0, 0]},
    {"name": "leg_left", "geometry_type": "tapered_cylinder", "dimensions": {"width_m": 0.04, "depth_m": 0.04, "height_m": 0.4},
     "position": [-0.2, -0.2, 0.0]},
    {"name": "leg_right", "geometry_type": "tapered_cylinder", "position": [0.2, -0.2, 0.0]},
    {"id": "rail", "geometry_type": "curve_bevel", "dimensions": {"width_m": 0.03, "depth_m": 0.02},
     "curve_path": {"points": [[-0.2, 0.2, 0.3], [0, 0.25, 0.32], [0.2, 0.2, 0.3]]}},
    {"name": "arm_left", "geometry_type": "sweep", "position": [-0.3, 0, 0.6],
     "connection_points": [[-0.3, -0.2, 0.6], [-0.3, 0.2, 0.65]]}]})");
  // The seat now has both a name and an id; the names expected below show that the id wins.
  reply["components"][0]["id"] = seat_id;
  const Json plan = normalize_geometry_plan(reply);
  const BlenderRunResult run = build(plan);
  const std::string out = read_file(run.stdout_log);
  ASSERT_EQ(run.exit_code, 0) << out << read_file(run.stderr_log);
  ASSERT_EQ(out.find("Traceback"), std::string::npos) << out;

  EXPECT_EQ(read_file(paths.output / "model.blend").substr(0, 7), "BLENDER");
  const std::string glb = read_file(paths.output / "model.glb");
  // The 12-byte file header and the 8-byte header of the first chunk make 20 bytes; the JSON text
  // starts right after them.
  ASSERT_GT(glb.size(), 20u);
  EXPECT_EQ(glb.substr(0, 4), "glTF");
  EXPECT_EQ(le32(glb, 4), 2u);
  // The length stated in the header must equal the file's size, which a cut-off export would not
  // meet.
  EXPECT_EQ(le32(glb, 8), glb.size());
  const Json gltf = json::parse(glb.substr(20, le32(glb, 12)));
  std::vector<std::string> names;
  for (const Json& node : gltf["nodes"]) names.push_back(node["name"].get<std::string>());
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = {seat_id, "top_panel", "cushion", "backrest", "leg_left", "leg_right", "rail",
                                       "arm_left"};
  std::sort(expected.begin(), expected.end());
  // Comparing the full sorted lists also rules out extra nodes, such as an exported camera or
  // light.
  EXPECT_EQ(names, expected);
  const std::string png = read_file(paths.output / "preview.png");
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(be32(png, 16), 384u);
  EXPECT_EQ(be32(png, 20), 384u);

  // Measured in Blender from the saved file.
  const fs::path measure = paths.scripts / "measure.py";
  // World corners are taken from each vertex through matrix_world, so rotation and scale count.
  // The update comes first because matrices may be stale after loading. Objects that are not
  // meshes are passed over.
  std::ofstream(measure) << "import bpy, json\n"
                            "bpy.context.view_layer.update()\n"
                            "out = {}\n"
                            "for o in bpy.context.scene.objects:\n"
                            "    if o.type != 'MESH':\n"
                            "        continue\n"
                            "    pts = [o.matrix_world @ v.co for v in o.data.vertices]\n"
                            "    lo = [min(p[i] for p in pts) for i in range(3)]\n"
                            "    hi = [max(p[i] for p in pts) for i in range(3)]\n"
                            "    out[o.name] = {'size': [hi[i] - lo[i] for i in range(3)],\n"
                            "                   'center': [(hi[i] + lo[i]) / 2 for i in range(3)],\n"
                            "                   'scale': list(o.matrix_world.to_scale()),\n"
                            "                   'det': o.matrix_world.determinant()}\n"
                            "print('MEASURE ' + json.dumps(out))\n";
  const BlenderRunResult m =
      run_blender_with_blend(info.path, paths.output / "model.blend", measure, paths, 120, "measure", controls);
  ASSERT_EQ(m.exit_code, 0);
  // Blender prints lines of its own, so the prefix picks out ours. Without such a line measured
  // stays null, and the is_object check below stops the test.
  Json measured;
  for (const std::string& line : text::splitlines(read_file(m.stdout_log))) {
    if (text::starts_with(line, "MEASURE ")) measured = json::parse(line.substr(8));
  }
  ASSERT_TRUE(measured.is_object()) << read_file(m.stdout_log);
  // Axes run x, y, z, which for an unturned part are width, depth and height; 0.001 allows one
  // millimetre.
  auto expect_box = [&](const std::string& name, std::vector<double> size, std::vector<double> centre) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(measured[name]["size"][i].get<double>(), size[i], 0.001) << name << " size " << i;
      EXPECT_NEAR(measured[name]["center"][i].get<double>(), centre[i], 0.001) << name << " centre " << i;
    }
  };
  // The seat's position is its centre, so z stays 0.45.
  expect_box(seat_id, {0.5, 0.45, 0.05}, {0.1, 0.05, 0.45});
  expect_box("top_panel", {0.2, 1.0, 0.02}, {0.0, 0.4, 0.9});  // [0, 0, 90] turns 1.0 x 0.2
  // A leg's position is its foot: from z 0.0 with a height of 0.4 the centre lies at 0.2.
  expect_box("leg_left", {0.04, 0.04, 0.4}, {-0.2, -0.2, 0.2});
  // No dimensions were given for this leg, yet it must come out the same size as leg_left.
  expect_box("leg_right", {0.04, 0.04, 0.4}, {0.2, -0.2, 0.2});
  for (const Json& s : measured["leg_right"]["scale"]) EXPECT_GT(s.get<double>(), 0.0);
  // A leg mirrored by a negative scale could have the right box and still be turned inside out;
  // its determinant would be negative.
  EXPECT_GT(measured["leg_right"]["det"].get<double>(), 0.0);
  // For a plain box the tilt gives about 0.06 cos 10 + 0.4 sin 10 = 0.129; the sculpted shape may
  // differ, so only growth beyond 0.06 is asked.
  EXPECT_GT(measured["backrest"]["size"][1].get<double>(), 0.06);  // tilted 10 degrees
}

TEST_F(RealBlender, EmptyBuildListSavesButCannotFrameThePreview) {
  const BlenderRunResult run = build(normalize_geometry_plan(Json::object()));
  EXPECT_EQ(run.exit_code, 0);  // Blender reports a script error only in its output
  EXPECT_NE(read_file(run.stdout_log).find("Traceback"), std::string::npos);
  // Saving and exporting come before the preview, so both files exist although the script then
  // fails.
  EXPECT_TRUE(fs::is_regular_file(paths.output / "model.blend"));
  EXPECT_TRUE(fs::is_regular_file(paths.output / "model.glb"));
  EXPECT_FALSE(fs::exists(paths.output / "preview.png"));
}

}  // namespace
}  // namespace morvat::three_d
