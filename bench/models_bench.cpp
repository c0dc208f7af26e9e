// Request bodies from text to record: a 70 MB data-URL upload and a canvas save of 10,000 nodes.
// Run one at a time for a meaningful peak: morvat_bench --benchmark_filter=DataUrl
#include <sys/resource.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <benchmark/benchmark.h>

#include "core/json.hpp"
#include "models/chat_canvas.hpp"
#include "models/local_media.hpp"

namespace {

using morvat::Json;
namespace json = morvat::json;
namespace models = morvat::models;

// Largest resident set of the process so far, in MiB.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::string data_url_body(std::size_t payload_bytes) {
  std::string body = R"({"name":"photo.png","content_type":"image/png","data":"data:image/png;base64,)";
  body.append(payload_bytes, 'A');
  body += "\"}";
  return body;
}

// prefix + i + suffix, appended piece by piece (GCC 12 warns falsely on "a" + std::string).
std::string numbered(std::string_view prefix, int i, std::string_view suffix = {}) {
  std::string out(prefix);
  out += std::to_string(i);
  out += suffix;
  return out;
}

std::string canvas_body(int nodes) {
  Json body = Json::object();
  body["title"] = "基准画布";
  Json list = Json::array();
  Json links = Json::array();
  for (int i = 0; i < nodes; ++i) {
    list.push_back({{"id", numbered("node_", i)},
                    {"type", i % 3 == 0 ? "image" : "prompt"},
                    {"x", i * 12.5},
                    {"y", i % 100 * 40},
                    {"width", 320},
                    {"height", 240},
                    {"data",
                     {{"prompt", "一张现代风格的实木餐椅，正面视角，柔和的棚拍光线"},
                      {"image", numbered("/output/canvas/", i, ".png")},
                      {"params", {{"seed", i}, {"steps", 30}, {"cfg", 4.5}}}}}});
    if (i > 0) {
      links.push_back({{"id", numbered("c", i)},
                       {"from", numbered("node_", i - 1)},
                       {"to", numbered("node_", i)}});
    }
  }
  body["nodes"] = std::move(list);
  body["connections"] = std::move(links);
  body["viewport"] = {{"x", 0}, {"y", 0}, {"scale", 1}};
  body["settings"] = {{"grid", true}};
  body["base_updated_at"] = 1700000000000;
  return json::dump_compact(body);
}

// What a handler gets: the body parsed, then moved into the record.
void BM_DataUrlBody_ParseValidate(benchmark::State& state) {
  const std::string text = data_url_body(70u << 20);
  for (auto _ : state) {
    Json errors = Json::array();
    auto upload = models::validate<models::Base64UploadRequest>(json::parse(text), errors, {});
    benchmark::DoNotOptimize(upload);
    if (!upload) state.SkipWithError("refused");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_DataUrlBody_ParseValidate)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same through a validator that only sees the parsed body by const reference, which costs
// one copy of the payload.
void BM_DataUrlBody_ParseValidateFromConst(benchmark::State& state) {
  const std::string text = data_url_body(70u << 20);
  const auto validate = models::validator<models::Base64UploadRequest>({});
  for (auto _ : state) {
    const Json parsed = json::parse(text);
    Json errors = Json::array();
    auto upload = validate(parsed, errors);
    benchmark::DoNotOptimize(upload);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_DataUrlBody_ParseValidateFromConst)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CanvasSave10kNodes_ParseValidate(benchmark::State& state) {
  const std::string text = canvas_body(10000);
  for (auto _ : state) {
    Json errors = Json::array();
    auto save = models::validate<models::CanvasSaveRequest>(json::parse(text), errors, {});
    benchmark::DoNotOptimize(save);
    if (!save) state.SkipWithError("refused");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["body_MiB"] = static_cast<double>(text.size()) / (1u << 20);
}
BENCHMARK(BM_CanvasSave10kNodes_ParseValidate)->Unit(benchmark::kMillisecond);

// Validation alone (the parse is outside the timed part).
void BM_CanvasSave10kNodes_ValidateOnly(benchmark::State& state) {
  const Json parsed = json::parse(canvas_body(10000));
  for (auto _ : state) {
    state.PauseTiming();
    Json copy = parsed;
    state.ResumeTiming();
    Json errors = Json::array();
    auto save = models::validate<models::CanvasSaveRequest>(std::move(copy), errors, {});
    benchmark::DoNotOptimize(save);
    state.PauseTiming();
    save.reset();  // freeing the nodes is not validation either
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CanvasSave10kNodes_ValidateOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
