// Reading the Jimeng tool's output: picking the reply out of a megabyte of log lines, a long run
// of "[" (every position is tried), and the media walk of a deeply nested reply.
//
//   scripts/build bench && build/bench/bench/morvat_bench --benchmark_filter=Jimeng
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.hpp"
#include "jimeng/result.hpp"

namespace {

using morvat::Json;

void Jimeng_ExtractReplyAfterLogLines(benchmark::State& state) {
  std::string text;
  while (text.size() < (1u << 20)) text += "[INFO] 2026-12-17 14:00:00 polling task {queue 3/12} ...\n";
  text += R"({"submit_id": "abc", "gen_status": "success", "images": [{"url": "https://x/1.png"}]})";
  for (auto _ : state) benchmark::DoNotOptimize(morvat::jimeng::jimeng_extract_json(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(Jimeng_ExtractReplyAfterLogLines)->Unit(benchmark::kMillisecond);

void Jimeng_ExtractRunOfOpeners(benchmark::State& state) {
  const std::string text = "log " + std::string(100 * 1024, '[');
  for (auto _ : state) benchmark::DoNotOptimize(morvat::jimeng::jimeng_extract_json(text));
}
BENCHMARK(Jimeng_ExtractRunOfOpeners)->Unit(benchmark::kMillisecond);

void Jimeng_OutputValuesOfANest(benchmark::State& state) {
  Json reply = {{"url", "https://x/deep.png"}};
  for (int i = 0; i < 30; ++i) reply = Json{{"output", reply}};
  for (auto _ : state) benchmark::DoNotOptimize(morvat::jimeng::jimeng_output_values(reply));
}
BENCHMARK(Jimeng_OutputValuesOfANest)->Unit(benchmark::kMicrosecond);

}  // namespace
