// The media store: a camera picture turned into a provider data URL, the three encoders on a
// 1536x1024 picture, a new upload stored beside 10,000 files, and a 1 GiB remote file relayed by
// GET /api/download-output (throughput and the growth of this process's memory meanwhile).
//
//   scripts/build bench && build/bench/bench/morvat_bench --benchmark_filter=Media
// Run one benchmark at a time for a meaningful peak (`peak_MiB` is the process's high-water mark).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "media/image.hpp"
#include "media/inputs.hpp"
#include "media/references.hpp"
#include "platform/process.hpp"
#include "bench_app.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace morvat;

// Runs a child process to completion with PATH as the only variable handed over. The argument list
// and timeout are moved or copied into the options. Callers look at ok() on the result themselves,
// since nothing here turns a non-zero exit into an exception.
platform::ProcessResult run(std::vector<std::string> argv, std::chrono::seconds timeout = std::chrono::seconds(300)) {
  platform::ProcessOptions options;
  options.argv = std::move(argv);
  const char* path = std::getenv("PATH");
  // getenv gives null when PATH is unset, and building a string from null is undefined, so a plain
  // default search path stands in.
  options.env = std::vector<std::string>{std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
  options.timeout = timeout;
  return platform::run_process(options);
}

// A 6000x4000 (24-megapixel) JPEG of ffmpeg's busy test pattern.
const fs::path& camera_jpeg() {
  // Declared before the file path below because the lambda writes into this folder. Being static,
  // it outlives every benchmark that reads the picture.
  static bench::Scratch scratch("media_bench");
  // The lambda runs once, on the first call, and later calls return the same path. If it throws,
  // the static stays uninitialised and the next call tries ffmpeg again.
  static const fs::path file = [] {
    fs::path out = scratch.path / "camera.jpg";
    const auto made = run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                           "testsrc2=size=6000x4000:rate=1", "-frames:v", "1", "-q:v", "3", out.string()});
    if (!made.ok()) throw std::runtime_error("ffmpeg could not make the JPEG: " + made.err);
    return out;
  }();
  return file;
}

void Media_CameraJpegToDataUrl1536(benchmark::State& state) {
  const fs::path& jpeg = camera_jpeg();
  std::size_t size = 0;
  for (auto _ : state) {
    // The whole path from file to URL is timed in each pass; the callback discards whatever text
    // it is given.
    const std::string url = media::local_image_file_to_data_url(jpeg, 1536, [](std::string_view) {});
    size = url.size();
    benchmark::DoNotOptimize(url);
  }
  state.counters["data_url_KiB"] = static_cast<double>(size) / 1024;
  // VmHWM is in KiB and never falls by itself, so benchmarks run earlier in the same process, and
  // the making of the picture, count towards this figure.
  state.counters["peak_MiB"] = static_cast<double>(bench::proc_status_kib("VmHWM")) / 1024;
}
BENCHMARK(Media_CameraJpegToDataUrl1536)->Unit(benchmark::kMillisecond)->Iterations(5);

const media::Image& picture_1536() {
  // Fitting 6000x4000 into a 1536 square scales by 0.256, which gives 1536x1024. The decode and
  // reduction happen once, and the encoders share the result.
  static const media::Image picture = media::thumbnail(media::decode(files::read(camera_jpeg()).value()), 1536, 1536);
  return picture;
}

void Media_EncodeJpeg88(benchmark::State& state) {
  picture_1536();  // made outside the timing
  for (auto _ : state) benchmark::DoNotOptimize(media::encode_jpeg(picture_1536(), {.quality = 88}));
}
BENCHMARK(Media_EncodeJpeg88)->Unit(benchmark::kMillisecond)->UseRealTime();

void Media_EncodePng(benchmark::State& state) {
  // The registration passes 0 and 1, so the same picture is timed without and with the optimize
  // option.
  const bool optimize = state.range(0) != 0;
  // Called for its side effect: it fills the static picture before the timed loop starts.
  picture_1536();
  for (auto _ : state) benchmark::DoNotOptimize(media::encode_png(picture_1536(), {.optimize = optimize}));
}
BENCHMARK(Media_EncodePng)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void Media_EncodeWebp82(benchmark::State& state) {
  picture_1536();
  for (auto _ : state) benchmark::DoNotOptimize(media::encode_webp(picture_1536(), {.quality = 82, .effort = 4}));
}
BENCHMARK(Media_EncodeWebp82)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 2 MB upload of new content stored in an uploads folder that already holds 10,000 files.
void Media_NewUploadBeside10000Files(benchmark::State& state) {
  bench::Scratch scratch("media_bench");
  const Locations loc = Locations::under(scratch.path / "program", scratch.path / "user");
  fs::create_directories(loc.output_input_dir);
  for (int i = 0; i < 10000; ++i) {
    // Sizes run from 1000 to 1096 bytes as i % 97 cycles, so the neighbours are small and many
    // share a size.
    std::ofstream(loc.output_input_dir / ("REF-" + std::to_string(i) + ".png")) << std::string(1000 + i % 97, 'x');
  }
  std::string upload(2 << 20, 'u');
  std::uint64_t n = 0;
  for (auto _ : state) {
    // Overwrites the first eight bytes with a counter that starts at 1. The length stays 2 MiB
    // while the content differs on each pass, so no pass stores the bytes of an earlier one.
    std::memcpy(upload.data(), &++n, sizeof n);  // new content every time
    benchmark::DoNotOptimize(media::save_input_upload_content(loc, upload, ".png"));
  }
}
BENCHMARK(Media_NewUploadBeside10000Files)->Unit(benchmark::kMillisecond);

// 1 GiB relayed from a local upstream through the application, read by curl.
void Media_Relay1GiB(benchmark::State& state) {
  bench::Scratch scratch("media_bench");
  const fs::path big = scratch.path / "big.bin";
  { std::ofstream(big) << ""; }
  // resize_file needs an existing file, hence the empty one written just before. Extending it
  // gives 1 GiB that reads as zeros without writing them.
  fs::resize_file(big, 1ull << 30);

  http::Router upstream_routes;
  // The handler captures the path by reference, so that variable has to outlive the upstream
  // server.
  upstream_routes.get("/big.bin", [&](http::Request&) { return http::Response::file(big, "application/octet-stream"); });
  http::ServerConfig upstream_config;
  upstream_config.address = "127.0.0.1";
  upstream_config.pool_threads = 2;
  http::Server upstream(std::move(upstream_routes), upstream_config);
  upstream.start();

  auto app = bench::start_app(scratch.path);

  // Both port numbers are read after the servers have started. The outer address is the
  // application's, and the query names the upstream file it must fetch.
  const std::string url = "http://127.0.0.1:" + std::to_string(app->port()) +
                          "/api/download-output?url=http://127.0.0.1:" + std::to_string(upstream.port()) + "/big.bin";
  double speed = 0;
  long growth = 0;
  for (auto _ : state) {
    // Created before curl starts and read as soon as it ends, so the figure covers the transfer.
    // curl is a separate process, so its own memory is not counted.
    bench::RssWatch memory;
    const auto result = run({"curl", "-s", "-o", "/dev/null", "-w", "%{size_download} %{speed_download}", url});
    const long grown = memory.growth_kib();
    if (!result.ok()) state.SkipWithError(("curl failed: " + result.err).c_str());
    std::istringstream figures(result.out);
    double bytes = 0;
    figures >> bytes >> speed;
    // The byte count must equal 2^30, or 1073741824, which a double holds exactly, so the direct
    // comparison is sound. If curl printed nothing, bytes does not match and the run is marked as
    // failed.
    if (bytes != static_cast<double>(1ull << 30)) state.SkipWithError("the relayed file was not whole");
    growth = grown;
  }
  // curl reports bytes per second, so dividing by 1e6 gives decimal megabytes.
  state.counters["MB_per_s"] = speed / 1e6;
  state.counters["rss_growth_MiB"] = static_cast<double>(growth) / 1024;
  // The application is stopped before the upstream it fetches from.
  app->stop();
  upstream.stop();
}
BENCHMARK(Media_Relay1GiB)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
