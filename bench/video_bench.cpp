// The video URLs of a provider answer nested 10,000 levels deep, about 5 MB with a long signed
// URL at every level. The project's JSON reader refuses such depth, so the answer is built here
// level by level (moves only: copying or dumping a value this deep would recurse).
//
//   scripts/build bench && build/bench/bench/morvat_bench --benchmark_filter=Video_
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.hpp"
#include "generation/video_outputs.hpp"

namespace {

using morvat::Json;

// {"output": {"status": …, "video_url": "https://…/0.mp4?…", "data": {… "data": {… "video_url": "…/9999.mp4?…"}}}}
Json deep_answer(int levels, std::size_t url_bytes) {
  const std::string token(url_bytes, 'x');
  Json node = Json::object();
  for (int level = levels - 1; level >= 0; --level) {
    // The deep member goes in last: an ordered object copies its members when it grows (their
    // const keys make moving them throwing), and a copy of a deep member would recurse.
    Json outer = Json::object();
    outer["status"] = "running";
    outer["video_url"] = "https://cdn.example.com/v/" + std::to_string(level) + ".mp4?token=" + token;
    if (!node.empty()) outer["data"] = std::move(node);
    node = std::move(outer);
  }
  Json answer = Json::object();
  answer["output"] = std::move(node);
  return answer;
}

void Video_OutputUrlsDeep10000(benchmark::State& state) {
  const Json answer = deep_answer(10000, 480);  // about 5 MB of text
  if (morvat::generation::video_output_urls(answer).size() != 10000) {
    state.SkipWithError("not every URL was found");
    return;
  }
  for (auto _ : state) {
    auto urls = morvat::generation::video_output_urls(answer);
    benchmark::DoNotOptimize(urls);
  }
}
BENCHMARK(Video_OutputUrlsDeep10000)->Unit(benchmark::kMillisecond);

}  // namespace
