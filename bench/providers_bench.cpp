// Model-list parsing: a gateway answer of 10,000 model objects (with repeats, in random order)
// turned into the sorted image / chat / video catalog.
#include <algorithm>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "core/json.hpp"
#include "providers/model_lists.hpp"

namespace {

using morvat::Json;

Json model_list(int count) {
  const char* kinds[] = {"gpt-4o-", "flux-pro-", "sora-", "qwen-image-", "doubao-seedance-", "claude-"};
  std::vector<int> order(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) order[static_cast<std::size_t>(i)] = i % (count - count / 10);  // 10% repeats
  std::shuffle(order.begin(), order.end(), std::mt19937(42));
  Json data = Json::array();
  for (int i : order) {
    std::string id = kinds[i % 6];
    id += std::to_string(i);
    data.push_back({{"id", id}, {"object", "model"}, {"owned_by", "bench"}});
  }
  return {{"object", "list"}, {"data", std::move(data)}};
}

void BM_ParseUpstreamModels10k(benchmark::State& state) {
  const Json body = model_list(10000);
  for (auto _ : state) {
    auto catalog = morvat::providers::parse_upstream_models(body, "openai");
    benchmark::DoNotOptimize(catalog.all.data());
  }
}
BENCHMARK(BM_ParseUpstreamModels10k)->Unit(benchmark::kMillisecond);

void BM_ParseUpstreamModels10kGemini(benchmark::State& state) {
  const Json body = model_list(10000);
  for (auto _ : state) {
    auto catalog = morvat::providers::parse_upstream_models(body, "gemini");
    benchmark::DoNotOptimize(catalog.all.data());
  }
}
BENCHMARK(BM_ParseUpstreamModels10kGemini)->Unit(benchmark::kMillisecond);

}  // namespace
