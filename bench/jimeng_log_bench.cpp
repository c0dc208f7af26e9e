// The Jimeng reply after 1 MiB of log lines that, besides tags such as "[INFO]", hold small JSON
// fragments which decode on their own (progress objects, number lists): every fragment is a
// candidate that is decoded and scored before the reply wins.
//
//   scripts/build bench && build/bench/bench/morvat_bench --benchmark_filter=Jimeng_
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.hpp"
#include "jimeng/result.hpp"

namespace {

using morvat::Json;

std::string log_with_fragments(std::size_t bytes) {
  std::string text;
  text.reserve(bytes + 256);
  for (int n = 0; text.size() < bytes; ++n) {
    const std::string i = std::to_string(n);
    switch (n % 4) {
      case 0: text += "2026-12-17 14:12:10.123 [INFO] [poller] task {submit_id=s1} status=querying retry [" + i + "/900]\n"; break;
      case 1: text += "2026-12-17 14:12:11.456 [DEBUG] progress {\"percent\": " + i + ", \"stage\": \"render\"}\n"; break;
      case 2: text += "2026-12-17 14:12:12.789 [WARN] slow response from upstream {elapsed_ms=" + i + "} [retrying]\n"; break;
      default: text += "2026-12-17 14:12:13.000 [INFO] queue [" + i + ", 42] waiting...\n"; break;
    }
  }
  text += R"({"submit_id": "s1", "gen_status": "success", "images": ["https://cdn.example.com/out/a.png"]})";
  text += "\n";
  return text;
}

void Jimeng_ExtractReplyAfterLogWithFragments(benchmark::State& state) {
  const std::string text = log_with_fragments(1 << 20);
  if (morvat::jimeng::jimeng_extract_json(text).value("submit_id", "") != "s1") {
    state.SkipWithError("the reply was not picked");
    return;
  }
  for (auto _ : state) {
    Json reply = morvat::jimeng::jimeng_extract_json(text);
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(Jimeng_ExtractReplyAfterLogWithFragments)->Unit(benchmark::kMillisecond);

}  // namespace
