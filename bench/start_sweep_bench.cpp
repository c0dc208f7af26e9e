// The start's sweep of leftover temporaries (shell::sweep_start_leftovers), on a user data folder
// whose upload tree holds 10,000 files in 100 folders two levels deep, with a few canvases,
// library files in ten category folders and results beside them:
//   BM_StartSweep_UploadTree10000/0   nothing to remove (every start after a clean stop)
//   BM_StartSweep_UploadTree10000/1   eight leftovers planted before each sweep (after a hard kill)
//   BM_StartSweep_EmptyFolders        the same folders without the files (the sweep's floor)
// The whole start with such a tree (to the first 200) is timed by bench/start_uploads.sh.
//
//   scripts/build bench && build/bench/bench/morvat_bench --benchmark_filter=StartSweep
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.hpp"
#include "core/env.hpp"
#include "core/locations.hpp"
#include "shell/start_sweep.hpp"

namespace {

namespace fs = std::filesystem;
using morvat::Environment;
using morvat::Locations;

struct Folders {
  morvat::bench::Scratch scratch{"start_sweep_bench"};
  Locations loc = Locations::under(scratch.path / "program", scratch.path / "user");
  Environment env{Environment::Variables{{"HOME", (scratch.path / "home").string()},
                                         {"LOCALAPPDATA", (scratch.path / "appdata").string()}}};

  explicit Folders(bool with_files) {
    loc.create_startup_folders();
    if (!with_files) return;
    for (int top = 0; top < 10; ++top) {
      for (int sub = 0; sub < 10; ++sub) {
        const fs::path folder = loc.local_upload_dir / ("项目" + std::to_string(top)) / ("组" + std::to_string(sub));
        fs::create_directories(folder);
        for (int i = 0; i < 100; ++i) std::ofstream(folder / ("up_0123456789ab_图" + std::to_string(i) + ".png"));
      }
    }
    for (int c = 0; c < 10; ++c) {
      const fs::path folder = loc.asset_library_dir / ("分组" + std::to_string(c));
      fs::create_directories(folder);
      for (int i = 0; i < 50; ++i) std::ofstream(folder / ("lib_0123456789ab_" + std::to_string(i) + ".png"));
    }
    for (int i = 0; i < 500; ++i) std::ofstream(loc.output_output_dir / ("MV-20260101-000000-" + std::to_string(i) + ".png"));
    for (int i = 0; i < 50; ++i) std::ofstream(loc.canvas_dir / ("canvas_" + std::to_string(i) + ".json"));
  }

  void plant_leftovers() const {
    for (const fs::path& path :
         {loc.canvas_dir / ".canvas_1.json.0123456789ab.tmp", loc.data_dir / ".asset_library.json.0123456789ab.tmp",
          loc.data_dir / "tmp" / ".canvas-0123456789abcdef.zip", loc.asset_library_dir / ".canvas-0123456789abcdef.part",
          loc.asset_library_dir / "分组3" / ".0123456789abcdef.part", loc.output_output_dir / ".0123456789abcdef.part",
          loc.local_upload_dir / "项目7" / "组7" / ".0123456789abcdef.part",
          loc.local_upload_dir / "项目2" / ".up_0123456789ab_图.png.txt.0123456789ab.tmp"}) {
      fs::create_directories(path.parent_path());
      std::ofstream(path) << "x";
    }
  }
};

void BM_StartSweep_UploadTree10000(benchmark::State& state) {
  Folders folders(true);
  const bool leftovers = state.range(0) != 0;
  std::size_t removed = 0;
  for (auto _ : state) {
    if (leftovers) {
      state.PauseTiming();
      folders.plant_leftovers();
      state.ResumeTiming();
    }
    removed = morvat::shell::sweep_start_leftovers(folders.loc, folders.env, morvat::PackagingFlags{});
  }
  state.counters["removed"] = static_cast<double>(removed);
}
BENCHMARK(BM_StartSweep_UploadTree10000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_StartSweep_EmptyFolders(benchmark::State& state) {
  Folders folders(false);
  for (auto _ : state) {
    benchmark::DoNotOptimize(morvat::shell::sweep_start_leftovers(folders.loc, folders.env, morvat::PackagingFlags{}));
  }
}
BENCHMARK(BM_StartSweep_EmptyFolders)->Unit(benchmark::kMicrosecond);

}  // namespace
