// Build-script checks: preparing a long model-written script (real python3 syntax facility),
// recovering the object of a large damaged reply, diagnosing a large Blender log (pure), and real
// Blender runs of the renderer per quality tier, the white model and the geometry analysis on a
// small chair scene (BlenderChecks*, skipped without Blender; run them one at a time:
// morvat_bench --benchmark_filter=BlenderChecks).
#include <algorithm>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "core/env.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "three_d/agent_reply.hpp"
#include "three_d/blender.hpp"
#include "three_d/blender_scripts.hpp"
#include "three_d/job_files.hpp"
#include "three_d/python_syntax.hpp"
#include "three_d/runtime_error.hpp"
#include "three_d/script_prepare.hpp"

namespace {

using morvat::Json;
namespace fs = std::filesystem;
namespace three_d = morvat::three_d;

// A model-style build script of about `lines` lines: imports, path setup with a temporary
// folder, a stale export call and many small top-level statements and functions.
std::string long_script(int lines) {
  std::string s = "\"\"\"Chair built by a model.\"\"\"\nimport bpy\nimport os\nimport math\n"
                  "OUT_DIR = os.path.join(os.path.dirname(__file__), 'output')\n"
                  "GLB = '/tmp/exports/chair.glb'\n";
  for (int i = 0; s.size() < static_cast<std::size_t>(lines) * 40; ++i) {
    s += "def part_" + std::to_string(i) + "(w=0.5, name='Part " + std::to_string(i) + "'):\n"
         "    bpy.ops.mesh.primitive_cube_add(size=w, location=(" + std::to_string(i % 7) + ", 0, 0))\n"
         "    obj = bpy.context.active_object\n    obj.name = name\n    return obj\n"
         "p" + std::to_string(i) + " = part_" + std::to_string(i) + "()\n";
  }
  s += "bpy.ops.wm.save_as_mainfile(filepath=os.path.join(OUT_DIR, 'model.blend'))\n"
       "bpy.ops.wm.gltf_export(filepath=GLB)\n";
  return s;
}

void BM_PrepareScript2000Lines(benchmark::State& state) {
  const std::string script = long_script(2000);
  const fs::path root = fs::temp_directory_path() / ("morvat-bench-" + morvat::ids::random_hex(6));
  const auto paths = three_d::job_paths(root, three_d::TaskId::generate());
  three_d::create_job_folders(paths);
  int calls = 0;
  for (auto _ : state) {
    three_d::PythonSyntax syntax;  // a fresh cache: every preparation asks the interpreter
    std::string prepared = three_d::prepare_generated_script(script, paths, &syntax);
    benchmark::DoNotOptimize(prepared);
    calls = syntax.calls();
  }
  state.counters["interpreter_calls"] = calls;
  fs::remove_all(root);
}
BENCHMARK(BM_PrepareScript2000Lines)->Unit(benchmark::kMillisecond);

// A basic-path reply of about 150 KB: prose, a fence, a long build script with raw line breaks
// inside the string and a trailing comma, so the ladder has to sanitise.
void BM_RecoverDamagedReply150K(benchmark::State& state) {
  std::string body = "{\n  \"product_type\": \"chair\",\n  \"blender_script\": \"";
  // Quotes inside the script are escaped, as a model writes them: only the raw breaks are wrong.
  while (body.size() < 150'000) body += "bpy.ops.mesh.primitive_cube_add(size=0.5)\n\tobj = {\\\"k\\\": [1, 2,]}\n";
  body += "\",\n  \"components\": [1, 2, 3,],\n}";
  const std::string reply = "Here is the plan {as asked}:\n```json\n" + body + "\n```\nThanks.";
  for (auto _ : state) {
    auto result = three_d::three_d_parse_agent_plan(reply);
    if (!result.plan) state.SkipWithError(result.error.c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_RecoverDamagedReply150K)->Unit(benchmark::kMillisecond);

// A 1 MB Blender log: many warning lines, an early traceback and a final one.
void BM_DiagnoseLog1MB(benchmark::State& state) {
  const std::string tb = "Error: Python: Traceback (most recent call last):\n"
                         "  File \"/job/scripts/generated_modeling_script.py\", line 12, in <module>\n"
                         "    bpy.ops.export_scene.gltf(filepath=GLB)\n"
                         "RuntimeError: Error: gltf export failed\n";
  std::string log = tb;
  while (log.size() < 1'000'000) log += "Warning: object 'Part' has unapplied scale, File \"x\" is fine\n";
  log += tb;
  const std::string script = long_script(50);
  for (auto _ : state) {
    auto details = three_d::three_d_diagnose_run_output(log, "", script);
    benchmark::DoNotOptimize(details);
  }
}
BENCHMARK(BM_DiagnoseLog1MB)->Unit(benchmark::kMillisecond);

// The fixture scene: a chair of boxes and a thin "Floor_Plane", saved as the job's model.blend.
constexpr std::string_view kChairScene = R"py(
import bpy, bmesh
for obj in list(bpy.data.objects):
    bpy.data.objects.remove(obj, do_unlink=True)
def box(name, lo, hi, material):
    mesh = bpy.data.meshes.new(name)
    bm = bmesh.new()
    bmesh.ops.create_cube(bm, size=1.0)
    for v in bm.verts:
        v.co = [(lo[i] + hi[i]) / 2 + v.co[i] * (hi[i] - lo[i]) for i in range(3)]
    bm.to_mesh(mesh)
    bm.free()
    if material:
        mesh.materials.append(bpy.data.materials.get(material) or bpy.data.materials.new(material))
    obj = bpy.data.objects.new(name, mesh)
    bpy.context.scene.collection.objects.link(obj)
box("Seat", (-0.25, -0.25, 0.42), (0.25, 0.25, 0.47), "Fabric")
for name, x, y in (("Leg_FL", -0.22, -0.22), ("Leg_FR", 0.2, -0.22), ("Leg_RL", -0.22, 0.2), ("Leg_RR", 0.2, 0.2)):
    box(name, (x, y, 0.0), (x + 0.02, y + 0.02, 0.42), "Oak")
box("Back", (-0.25, 0.2, 0.47), (0.25, 0.25, 0.9), "Oak")
box("Floor_Plane", (-1.5, -1.5, -0.01), (1.5, 1.5, 0.0), "")
)py";

struct ChairJob {
  fs::path root;
  three_d::ThreeDJobPaths paths;
  three_d::BlenderInfo info;
  three_d::RunControls controls;
  bool ready = false;
};

ChairJob make_chair_job(benchmark::State& state) {
  ChairJob job;
  const morvat::Environment env = morvat::Environment::from_process();
  job.info = three_d::detect_blender(env);
  if (!job.info.available) {
    state.SkipWithError("Blender is not installed");
    return job;
  }
  job.controls.search_path = env.value("PATH");
  job.root = fs::temp_directory_path() / ("morvat-bench-" + morvat::ids::random_hex(6));
  job.paths = three_d::job_paths(job.root, three_d::TaskId::generate());
  three_d::create_job_folders(job.paths);
  const fs::path script = job.paths.scripts / "make_chair.py";
  std::ofstream(script) << kChairScene << "bpy.ops.wm.save_as_mainfile(filepath=r\""
                        << (job.paths.output / "model.blend").string() << "\")\n";
  const auto run = three_d::run_blender(job.info.path, script, job.paths, 300, job.controls);
  job.ready = run.exit_code == 0 && fs::is_regular_file(job.paths.output / "model.blend");
  if (!job.ready) state.SkipWithError("the fixture scene could not be built");
  return job;
}

// Samples and resolution of the studio render per tier, and of the white model (half the
// samples, at least 32; the resolution at most 1024), as the job pipeline passes them.
struct RenderArgs {
  int samples, resolution;
  bool white;
};
RenderArgs render_args(std::int64_t which) {
  static constexpr RenderArgs studio[] = {{96, 1024, false}, {192, 1024, false}, {384, 1280, false}};
  if (which < 3) return studio[which];
  return {std::max(studio[0].samples / 2, 32), std::min(studio[0].resolution, 1024), true};
}

// Arg: 0 fast, 1 standard, 2 fine studio render; 3 the white model of the fast tier.
void BM_BlenderChecksRender(benchmark::State& state) {
  ChairJob job = make_chair_job(state);
  if (!job.ready) return;
  const RenderArgs args = render_args(state.range(0));
  const fs::path picture = job.paths.output / (args.white ? "white_model_preview.png" : "preview.png");
  const fs::path script = job.paths.scripts / (args.white ? "render_white_model.py" : "render_preview.py");
  std::ofstream(script) << three_d::with_preview_output_path(
      three_d::three_d_render_preview_script_text(args.samples, args.resolution, args.white), picture);
  int exit_code = 0;
  for (auto _ : state) {
    exit_code = three_d::run_blender_with_blend(job.info.path, job.paths.output / "model.blend", script, job.paths, 900,
                                                "render_preview", job.controls)
                    .exit_code;
  }
  state.counters["exit_code"] = exit_code;
  state.counters["picture_written"] = fs::is_regular_file(picture) ? 1 : 0;
  fs::remove_all(job.root);
}
BENCHMARK(BM_BlenderChecksRender)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_BlenderChecksAnalysis(benchmark::State& state) {
  ChairJob job = make_chair_job(state);
  if (!job.ready) return;
  const Json expected = {{"overall_width", 0.5}, {"overall_depth", 0.5}, {"overall_height", 0.9},
                         {"component_names", {"Seat", "front_legs"}}, {"required_components", {"seat"}}};
  const fs::path report = job.paths.logs / "qa_analysis.json";
  const fs::path script = job.paths.scripts / "qa_analysis.py";
  std::ofstream(script) << three_d::with_qa_analysis_inputs(three_d::three_d_qa_analysis_script_text(), expected, report);
  int exit_code = 0;
  for (auto _ : state) {
    exit_code = three_d::run_blender_with_blend(job.info.path, job.paths.output / "model.blend", script, job.paths, 300,
                                                "qa_analysis", job.controls)
                    .exit_code;
  }
  state.counters["exit_code"] = exit_code;
  state.counters["report_written"] = fs::is_regular_file(report) ? 1 : 0;
  fs::remove_all(job.root);
}
BENCHMARK(BM_BlenderChecksAnalysis)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
