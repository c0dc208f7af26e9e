// The image facility on a camera-sized picture: decoding a 4000x3000 JPEG, and reducing it to a
// 512-pixel preview (upright, Lanczos, RGB) as the media preview does.
//
//   scripts/build bench && build/bench/bench/morvat_bench --benchmark_filter=Image
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "core/ids.hpp"
#include "media/image.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace morvat;

// A 4000x3000 JPEG of ffmpeg's busy test pattern, made once per run.
const std::string& camera_jpeg() {
  // A local static runs the lambda on the first call and keeps the bytes for the other benchmarks.
  // If the lambda throws, nothing is kept and the next call tries again.
  static const std::string bytes = [] {
    fs::path file = fs::temp_directory_path() / ("image_bench_" + ids::random_hex(6) + ".jpg");
    platform::ProcessOptions run;
    run.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                "testsrc2=size=4000x3000:rate=1", "-frames:v", "1", "-q:v", "3", file.string()};
    const char* path = std::getenv("PATH");
    // The child gets PATH and nothing else, so other variables cannot change what ffmpeg does. The
    // fallback covers an unset PATH.
    run.env = std::vector<std::string>{std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
    run.timeout = std::chrono::seconds(120);
    platform::ProcessResult result = platform::run_process(run);
    // Read before the result is checked: if ffmpeg made no file the data stays empty, and the
    // temporary file is removed on the failing path too.
    std::ifstream in(file, std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    std::error_code ec;
    fs::remove(file, ec);
    if (!result.ok() || data.str().empty()) throw std::runtime_error("ffmpeg could not make the JPEG: " + result.err);
    return data.str();
  }();
  return bytes;
}

void Image_DecodeJpeg(benchmark::State& state) {
  const std::string& jpeg = camera_jpeg();
  for (auto _ : state) benchmark::DoNotOptimize(media::decode(jpeg));
  // The rate is in compressed JPEG bytes, not in decoded pixels.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * jpeg.size()));
}
BENCHMARK(Image_DecodeJpeg)->Unit(benchmark::kMillisecond);

void Image_LanczosTo512(benchmark::State& state) {
  // Decoded outside the loop, so only the resize and the conversion are timed. 512x384 keeps the
  // 4:3 shape: 4000 / 7.8125 = 512 and 3000 / 7.8125 = 384.
  const media::Image picture = media::decode(camera_jpeg());
  for (auto _ : state) benchmark::DoNotOptimize(media::convert(media::resize(picture, 512, 384), "RGB"));
}
BENCHMARK(Image_LanczosTo512)->Unit(benchmark::kMillisecond);

void Image_DecodeAndPreview(benchmark::State& state) {
  const std::string& jpeg = camera_jpeg();
  for (auto _ : state) {
    media::Image upright = media::exif_transpose(media::decode(jpeg));
    // The full-sized picture is not needed again, so it is moved and not copied; a copy of 12
    // million pixels would distort the timing.
    benchmark::DoNotOptimize(media::convert(media::thumbnail(std::move(upright), 512, 512), "RGB"));
  }
}
BENCHMARK(Image_DecodeAndPreview)->Unit(benchmark::kMillisecond);

}  // namespace
