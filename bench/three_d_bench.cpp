// Furniture geometry: normalising a model's plan and compiling it to a build script (pure), and
// real Blender builds of compiled plans (BlenderBuild*, skipped without Blender; run one at a
// time for a meaningful peak: morvat_bench --benchmark_filter=BlenderBuild).
#include <sys/resource.h>

#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "core/env.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "three_d/blender.hpp"
#include "three_d/build_script.hpp"
#include "three_d/geometry_plan.hpp"
#include "three_d/job_files.hpp"

namespace {

using morvat::Json;
namespace fs = std::filesystem;
namespace three_d = morvat::three_d;

// A model-style reply with n components of every builder kind, spread over a 2 m grid.
Json reply_with(int n) {
  static const char* kinds[] = {"rounded_box", "panel_surface", "cushion_volume", "sculpted_panel",
                                "tapered_cylinder", "curve_bevel", "sweep"};
  Json comps = Json::array();
  for (int i = 0; i < n; ++i) {
    const double x = (i % 10) * 0.2 - 0.9, y = ((i / 10) % 10) * 0.2 - 0.9, z = 0.1 + (i / 100) * 0.5;
    Json c = Json::object();
    c["name"] = "part_" + std::to_string(i) + (i % 14 == 4 ? "_left" : i % 14 == 11 ? "_right" : "");
    c["geometry_type"] = kinds[i % 7];
    c["dimensions"] = Json{{"width_m", 0.12}, {"depth_m", 0.08}, {"height_m", 0.05}};
    c["position"] = Json::array({x, y, z});
    c["rotation"] = Json::array({i % 3 == 0 ? 10.0 : 0.0, 0.0, (i % 4) * 30.0});
    c["connection_points"] = Json::array({Json::array({x, y, z}), Json::array({x + 0.1, y + 0.05, z + 0.02}),
                                          Json::array({x + 0.15, y + 0.1, z})});
    c["material_family"] = i % 2 ? "oak wood" : "linen";
    comps.push_back(std::move(c));
  }
  return Json{{"product_type", "sofa"}, {"overall_bbox", {{"width", 2000}, {"depth", 900}, {"height", 800}}},
              {"components", std::move(comps)}};
}

void BM_NormalizeAndCompile200(benchmark::State& state) {
  const Json reply = reply_with(200);
  for (auto _ : state) {
    const Json plan = three_d::normalize_geometry_plan(reply, "sofa");
    std::string script = three_d::compile_geometry_plan_to_script(plan, "/tmp/job/output");
    benchmark::DoNotOptimize(script);
  }
}
BENCHMARK(BM_NormalizeAndCompile200)->Unit(benchmark::kMillisecond);

double children_peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Wall time of one real build (build, save, glTF export and the 384 px preview render); the
// counter is the largest resident set of any child so far (Blender's peak).
void BM_BlenderBuild(benchmark::State& state) {
  const morvat::Environment env = morvat::Environment::from_process();
  const three_d::BlenderInfo info = three_d::detect_blender(env);
  if (!info.available) {
    state.SkipWithError("Blender is not installed");
    return;
  }
  const fs::path root = fs::temp_directory_path() / ("morvat-bench-" + morvat::ids::random_hex(6));
  const auto paths = three_d::job_paths(root, three_d::TaskId::generate());
  three_d::create_job_folders(paths);
  fs::copy_file(three_d::build_library_path(fs::current_path()), paths.scripts / three_d::kBuildLibraryFile);
  const fs::path script = paths.scripts / "generated_modeling_script.py";
  if (state.range(0) == 0) {
    std::ofstream(script) << "import bpy\n";  // Blender's bare start-up and exit
  } else {
    const Json plan = three_d::normalize_geometry_plan(reply_with(static_cast<int>(state.range(0))));
    std::ofstream(script) << three_d::compile_geometry_plan_to_script(plan, paths.output);
  }
  three_d::RunControls controls;
  controls.search_path = env.value("PATH");
  int exit_code = 0;
  for (auto _ : state) exit_code = three_d::run_blender(info.path, script, paths, 900, controls).exit_code;
  state.counters["exit_code"] = exit_code;
  state.counters["peak_MiB"] = children_peak_mib();
  fs::remove_all(root);
}
BENCHMARK(BM_BlenderBuild)->Arg(0)->Arg(10)->Arg(50)->Arg(200)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
