// The before-and-after picture of a 3D job from two 1024 x 1024 renders: decode both PNGs, fit
// each into its 768 x 768 half, encode and write the 1536 x 768 PNG (target: under 150 ms).
#include <string>

#include <benchmark/benchmark.h>

#include "core/files.hpp"
#include "core/ids.hpp"
#include "media/image.hpp"
#include "three_d/comparison.hpp"
#include "three_d/job_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace three_d = morvat::three_d;
namespace media = morvat::media;

// A render-like picture: smooth shading over a light backdrop with a little grain.
media::Image render_like(int size, unsigned seed) {
  media::Image img = media::make_image("RGB", size, size);
  unsigned state = seed;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      state = state * 1664525u + 1013904223u;
      const int grain = static_cast<int>(state >> 29);
      const bool object = (x - size / 2) * (x - size / 2) + (y - size / 2) * (y - size / 2) < size * size / 9;
      std::uint8_t* p = &img.pixels[(static_cast<std::size_t>(y) * size + x) * 3];
      p[0] = static_cast<std::uint8_t>(object ? 90 + x / 16 + grain : 235 - y / 64 + grain);
      p[1] = static_cast<std::uint8_t>(object ? 60 + y / 16 + grain : 235 - y / 64 + grain);
      p[2] = static_cast<std::uint8_t>(object ? 40 + grain : 238 - y / 64 + grain);
    }
  }
  return img;
}

void BM_BeforeAfterComparison1024(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / ("comparison_bench_" + morvat::ids::random_hex(6));
  const three_d::ThreeDJobPaths paths =
      three_d::job_paths(root, *three_d::TaskId::parse("3d-0123456789abcdef0123456789abcdef"));
  three_d::create_job_folders(paths);
  morvat::files::write_atomic(paths.output / "agent_preview_before_qa.png", media::encode_png(render_like(1024, 1)));
  morvat::files::write_atomic(paths.output / "preview.png", media::encode_png(render_like(1024, 2)));
  for (auto _ : state) {
    if (!three_d::build_before_after(paths)) state.SkipWithError("comparison failed");
  }
  state.counters["png_kib"] = static_cast<double>(fs::file_size(paths.output / "before_after_comparison.png")) / 1024;
  fs::remove_all(root);
}
BENCHMARK(BM_BeforeAfterComparison1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
