// Hot core helpers: the JSON writer against nlohmann's own dump(), parsing (the fast path, the
// exact parser, canvas and data-URL bodies), and the text helpers on long texts.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.hpp"
#include "core/json_paths.hpp"
#include "core/text.hpp"

namespace {

using morvat::Json;

// A canvas-like document of about 1 MB: nodes with ids, positions, prompts (Chinese and
// English), image URLs, numbers and flags, and the edges between them.
Json make_document(std::size_t target_bytes) {
  Json doc = Json::object();
  doc["id"] = "canvas_7f3a9c2e";
  doc["title"] = "客厅沙发 方案 B";
  doc["version"] = 42;
  Json nodes = Json::array();
  Json edges = Json::array();
  std::size_t approx = 0;
  for (int i = 0; approx < target_bytes; ++i) {
    Json node = Json::object();
    node["id"] = "node_" + std::to_string(i);
    node["type"] = i % 3 == 0 ? "image" : (i % 3 == 1 ? "prompt" : "llm");
    node["position"] = {{"x", 120.5 + i * 37.25}, {"y", -48.125 + (i % 17) * 91.75}};
    node["size"] = {{"width", 320}, {"height", 240}};
    node["data"] = {
        {"prompt", "北欧风格的三人布艺沙发，浅灰色，实木腿，柔和的自然光 — Scandinavian three-seat "
                   "fabric sofa, light grey, solid wood legs, soft daylight, product photo #" +
                       std::to_string(i)},
        {"negative", "blurry, low quality, watermark"},
        {"image", "/output/2024-05-0" + std::to_string(i % 9 + 1) + "/img_" + std::to_string(i) + ".png"},
        {"seed", 1234567890123LL + i},
        {"cfg", 7.5},
        {"strength", 0.35 + (i % 10) * 0.01},
        {"locked", i % 5 == 0},
        {"tags", Json::array({"sofa", "客厅", "grey"})},
    };
    approx += 620;
    nodes.push_back(std::move(node));
    if (i > 0) {
      edges.push_back({{"from", "node_" + std::to_string(i - 1)}, {"to", "node_" + std::to_string(i)}});
      approx += 40;
    }
  }
  doc["nodes"] = std::move(nodes);
  doc["edges"] = std::move(edges);
  return doc;
}

const Json& document() {
  static const Json doc = make_document(1 << 20);
  return doc;
}

void BM_DumpCompact(benchmark::State& state) {
  const Json& doc = document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = morvat::json::dump_compact(doc);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DumpCompact);

void BM_DumpPretty(benchmark::State& state) {
  const Json& doc = document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = morvat::json::dump_pretty(doc, 2);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DumpPretty);

void BM_DumpEnsureAscii(benchmark::State& state) {
  const Json& doc = document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = morvat::json::dump(doc, {.indent = -1, .separators = morvat::json::Separators::Spaced,
                                              .ensure_ascii = true});
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DumpEnsureAscii);

void BM_NlohmannDump(benchmark::State& state) {
  const Json& doc = document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = doc.dump(-1, ' ', false, Json::error_handler_t::replace);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NlohmannDump);

// One parser over the 1 MB document, text made once.
template <class Parse>
void parse_document(benchmark::State& state, Parse parse) {
  const std::string text = morvat::json::dump_compact(document());
  for (auto _ : state) {
    Json doc = parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Parse(benchmark::State& state) {
  parse_document(state, [](const std::string& text) { return morvat::json::parse(text); });
}
BENCHMARK(BM_Parse);

void BM_NlohmannParse(benchmark::State& state) {
  parse_document(state, [](const std::string& text) { return Json::parse(text); });
}
BENCHMARK(BM_NlohmannParse);

// The exact parser alone (what every text the fast path leaves costs).
void BM_ParseExact(benchmark::State& state) {
  parse_document(state, [](const std::string& text) { return morvat::json::parse_exact(text); });
}
BENCHMARK(BM_ParseExact);

// A canvas of about 4 MB (some 6,000 nodes) as a request body: read in place, to the finished
// document; and written back as the store writes it.
void BM_ParseCanvasBody(benchmark::State& state) {
  static const Json canvas = make_document(4 << 20);
  std::string body = morvat::json::dump_compact(canvas);
  const std::size_t size = body.size();
  body.reserve(size + morvat::json::kParsePadding);
  for (auto _ : state) {
    Json doc = morvat::json::parse_padded(std::string_view(body.data(), size));
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ParseCanvasBody)->Unit(benchmark::kMillisecond);

void BM_DumpCanvasPretty(benchmark::State& state) {
  static const Json canvas = make_document(4 << 20);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = morvat::json::dump_pretty(canvas, 2);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DumpCanvasPretty)->Unit(benchmark::kMillisecond);

// A body of long strings: a 40 MB data URL with a few small fields, read in place.
void BM_ParseDataUrlBody(benchmark::State& state) {
  std::string body = R"({"name": "photo.png", "data": "data:image/png;base64,)" + std::string(40u << 20, 'Q') +
                     R"(", "content_type": "image/png"})";
  const std::size_t size = body.size();
  body.reserve(size + morvat::json::kParsePadding);
  for (auto _ : state) {
    Json doc = morvat::json::parse_padded(std::string_view(body.data(), size));
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ParseDataUrlBody)->Unit(benchmark::kMillisecond);

// 20,000 characters of mixed Chinese and English words with varied white space, padded at both
// ends so trimming has work to do.
std::string make_text() {
  const char* words[] = {"沙发", "sofa", "实木", "oak", "客厅", "lamp", "灯具", "chair"};
  const char* spaces[] = {" ", "  ", "\t", "\xE3\x80\x80", "\n"};
  std::string s = "\xE3\x80\x80  \t";
  std::size_t cps = 4;
  for (int i = 0; cps < 20000 - 8; ++i) {
    const char* w = words[i % 8];
    s += w;
    cps += morvat::text::cp_length(w);
    s += spaces[i % 5];
    ++cps;
  }
  s += "\n \xE3\x80\x80";
  return s;
}

void BM_Trim(benchmark::State& state) {
  // 20,000 characters: 5,000 of mixed white space at each end around 10,000 of text.
  std::string pad;
  for (int i = 0; i < 2500; ++i) pad += i % 2 ? " " : "\t\xE3\x80\x80";
  const std::string s = pad + morvat::text::cp_cut(make_text(), 10000) + pad;
  for (auto _ : state) benchmark::DoNotOptimize(morvat::text::trim(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_Trim);

void BM_SplitWs(benchmark::State& state) {
  const std::string s = make_text();
  for (auto _ : state) benchmark::DoNotOptimize(morvat::text::split_ws(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_SplitWs);

void BM_CpLength(benchmark::State& state) {
  const std::string s = make_text();
  for (auto _ : state) benchmark::DoNotOptimize(morvat::text::cp_length(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_CpLength);

}  // namespace
