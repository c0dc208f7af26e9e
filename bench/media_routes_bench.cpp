// The media routes: a cold 512-pixel preview of a 4000x3000 camera picture, a cached preview
// answered by the route, and the upload history and asset-browser listings over 1,000 files of
// 2 MB per folder (the first listing hashes everything: its MB/s is reported; later ones reuse
// the digests).
//
//   scripts/build bench && build/bench/bench/morvat_bench --benchmark_filter=MediaRoutes
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/ids.hpp"
#include "core/locations.hpp"
#include "http/request.hpp"
#include "media/asset_browser.hpp"
#include "media/content_hashes.hpp"
#include "media/favorites.hpp"
#include "media/history.hpp"
#include "media/image.hpp"
#include "media/preview.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace morvat;

struct Folder {
  // Must stay declared before the locations, whose initialiser reads it; members are initialised
  // in declaration order. The random suffix keeps separate instances in separate folders.
  fs::path path = fs::temp_directory_path() / ("media_routes_bench_" + ids::random_hex(6));
  Locations loc = Locations::under(path / "program", path / "user");
  Folder() {
    fs::create_directories(loc.output_input_dir);
    fs::create_directories(loc.output_output_dir);
  }
  ~Folder() {
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Builds the environment for child processes, with PATH alone and a default when it is unset.
std::vector<std::string> path_env() {
  const char* path = std::getenv("PATH");
  return {std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
}

fs::path camera_jpeg(const Folder& folder) {
  // Written into the output folder so that the cached benchmark can ask for it as
  // /assets/output/camera.jpg.
  const fs::path out = folder.loc.output_output_dir / "camera.jpg";
  platform::ProcessOptions run;
  run.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
              "testsrc2=size=4000x3000:rate=1", "-frames:v", "1", "-q:v", "3", out.string()};
  run.env = path_env();
  if (!platform::run_process(run).ok()) throw std::runtime_error("ffmpeg could not make the JPEG");
  return out;
}

void MediaRoutes_PreviewCold4000x3000(benchmark::State& state) {
  Folder folder;
  const fs::path jpeg = camera_jpeg(folder);
  for (auto _ : state) {
    // Calls the renderer directly rather than the route, so every pass decodes and scales the
    // picture again. The encode that follows is timed with it.
    const media::Image image = media::render_preview(jpeg, 512, {.envp = path_env()});
    benchmark::DoNotOptimize(media::encode_webp(image, {.quality = 82, .effort = 4}));
  }
}
BENCHMARK(MediaRoutes_PreviewCold4000x3000)->Unit(benchmark::kMillisecond)->Iterations(5);

void MediaRoutes_PreviewCached(benchmark::State& state) {
  Folder folder;
  camera_jpeg(folder);
  http::Request request;
  request.query = {{"url", "/assets/output/camera.jpg"}, {"w", "512"}};
  // This first call stays outside the loop so that the timed calls can find the preview already
  // made. It must use the same url and width as they do.
  media::media_preview(request, folder.loc, {.envp = path_env()});  // rendered once
  for (auto _ : state) benchmark::DoNotOptimize(media::media_preview(request, folder.loc, {.envp = path_env()}));
}
BENCHMARK(MediaRoutes_PreviewCached)->Unit(benchmark::kMicrosecond);

// 1,000 files of 2 MB in each folder (sparse, each with its own first bytes).
void fill(const fs::path& folder, const std::string& prefix) {
  for (int i = 0; i < 1000; ++i) {
    const fs::path file = folder / (prefix + std::to_string(i) + ".png");
    // The temporary stream closes at the end of this statement, so the text, such as in0 or
    // out999, is in the file before it is resized. The prefix and number make each file's content
    // differ, although the rest is zeros.
    std::ofstream(file) << prefix << i;
    fs::resize_file(file, 2'000'000);
  }
}

void MediaRoutes_Listings1000x2MB(benchmark::State& state) {
  Folder folder;
  fill(folder.loc.output_input_dir, "in");
  fill(folder.loc.output_output_dir, "out");
  // Declared outside the loop together with the listings, so what the first listing computes is
  // still there for the timed passes.
  media::ContentHashes hashes;
  media::AssetFolderListings listings;
  http::Request history;
  // The cold listing is timed by hand because it can happen only once per set of hashes; the
  // benchmark loop then measures the repeats.
  const auto start = std::chrono::steady_clock::now();
  media::get_img2img_assets(folder.loc, hashes, listings);
  const double cold_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (auto _ : state) {
    benchmark::DoNotOptimize(media::get_img2img_assets(folder.loc, hashes, listings));
    benchmark::DoNotOptimize(media::list_ai_upload_history(history, folder.loc, hashes));
  }
  // Two folders of 1,000 files at 2,000,000 bytes make 4000 MB. A cold listing of 2 seconds would
  // therefore report 2000 MB/s.
  state.counters["cold_hash_MB_per_s"] = 4000.0 / cold_s;
}
BENCHMARK(MediaRoutes_Listings1000x2MB)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
