// The design and quality skills on large inputs: the receipt scan over a 10 MB answer of base64,
// the multi-concept check of a 4096x4096 PNG (with its peak memory), and the fidelity guard of a
// 2048x2048 source against an 8192x4608 output.
//
//   scripts/build bench && build/bench/bench/morvat_bench --benchmark_filter=Skills
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/base64.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "media/image.hpp"
#include "skills/design_direction.hpp"
#include "skills/multi_concept.hpp"
#include "skills/visual_fidelity.hpp"

#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace morvat;

// A PNG of the picture under the temporary folder, removed at exit.
struct PngFile {
  PngFile(const char* name, int width, int height)
      : path(fs::temp_directory_path() / ("skills_bench_" + ids::random_hex(6) + "_" + name + ".png")) {
    std::ofstream(path, std::ios::binary) << media::encode_png(bench::busy_picture(width, height));
  }
  ~PngFile() {
    std::error_code ec;
    fs::remove(path, ec);
  }
  fs::path path;
};

void Skills_ReceiptScan10MB(benchmark::State& state) {
  std::mt19937 random(7);
  std::string raw(7'500'000, '\0');
  for (char& c : raw) c = static_cast<char>(random());
  Json answer = Json::parse(R"({"candidates":[{"content":{"parts":[{"inlineData":{"mimeType":"image/png"}},
      {"text":"A walnut sofa.\nSINGLE_SUBJECT: PASS"}]}}]})");
  answer["candidates"][0]["content"]["parts"][0]["inlineData"]["data"] = base64::encode(raw);
  for (auto _ : state) benchmark::DoNotOptimize(skills::extract_single_subject_report(answer));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size() * 4 / 3));
}
BENCHMARK(Skills_ReceiptScan10MB)->Unit(benchmark::kMillisecond);

void Skills_DetectMultiConcept4096(benchmark::State& state) {
  static const PngFile file("detect", 4096, 4096);
  const double decoded_mib = 4096.0 * 4096.0 * 3.0 / (1024.0 * 1024.0);
  double peak_mib = 0.0;
  for (auto _ : state) {
    // Reset the peak resident size (Linux clear_refs 5), then measure the growth of one call.
    bench::reset_peak_rss();
    const long before = bench::proc_status_kib("VmRSS");
    benchmark::DoNotOptimize(skills::detect_multi_concept(file.path));
    const long peak = bench::proc_status_kib("VmHWM");
    peak_mib = std::max(peak_mib, (peak - before) / 1024.0);
  }
  state.counters["peak_extra_MiB"] = peak_mib;
  state.counters["decoded_MiB"] = decoded_mib;
}
BENCHMARK(Skills_DetectMultiConcept4096)->Unit(benchmark::kMillisecond)->Iterations(3);

void Skills_FidelityGuard8K(benchmark::State& state) {
  static const PngFile source("source", 2048, 2048);
  static const PngFile output("output", 8192, 4608);
  for (auto _ : state) {
    benchmark::DoNotOptimize(skills::fidelity_guard(source.path, output.path, skills::TRUE_UPSCALE, "8K"));
  }
}
BENCHMARK(Skills_FidelityGuard8K)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
