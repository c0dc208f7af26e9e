// Canvas documents on 300 canvases of 40 nodes each: the live list through the store's summaries
// against a reference that reads and parses every file per request (the same fixture), the trash
// list, the media index, and a full save of a 20 MB canvas (load, change, atomic write).
//
//   scripts/build bench && build/bench/bench/morvat_bench --benchmark_filter=Canvas
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/value.hpp"
#include "documents/canvas_assets.hpp"
#include "documents/canvas_store.hpp"

#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using morvat::Json;
using morvat::documents::CanvasStore;

class CanvasFolder {
 public:
  explicit CanvasFolder(int canvases, int nodes, std::size_t node_text = 200)
      : store_(scratch_.path, lock_, [] { return std::int64_t{1'700'000'000'000}; }) {
    for (int c = 0; c < canvases; ++c) {
      Json doc = store_.new_canvas("画布 " + std::to_string(c), "", c % 3 == 0 ? "smart" : "classic");
      Json list = Json::array();
      for (int n = 0; n < nodes; ++n) {
        list.push_back(Json{{"id", "node_" + std::to_string(n)},
                            {"type", "image"},
                            {"title", "节点"},
                            {"url", "/assets/output/img_" + std::to_string(c) + "_" + std::to_string(n) + ".png"},
                            {"prompt", std::string(node_text, 'p')},
                            {"x", n * 10},
                            {"y", n * 5}});
      }
      store_.update(doc["id"], false, [&](Json& d) {
        d["nodes"] = list;
        if (c % 10 == 9) d["deleted_at"] = std::int64_t{1'699'999'000'000};
        return CanvasStore::Write::Stamp;
      });
    }
  }
  CanvasStore& store() { return store_; }
  const fs::path& dir() const { return scratch_.path; }

 private:
  morvat::bench::Scratch scratch_{"canvas_bench"};
  std::mutex lock_;
  CanvasStore store_;
};

void Canvas_List300(benchmark::State& state) {
  CanvasFolder folder(300, 40);
  for (auto _ : state) benchmark::DoNotOptimize(morvat::json::dump_compact(folder.store().list_canvases()));
}
BENCHMARK(Canvas_List300)->Unit(benchmark::kMillisecond);

// The reference: every file read and parsed for every listing (the clean-up pass included).
void Canvas_List300_ReparseReference(benchmark::State& state) {
  CanvasFolder folder(300, 40);
  for (auto _ : state) {
    for (int pass = 0; pass < 2; ++pass) {
      Json records = Json::array();
      for (const auto& entry : fs::directory_iterator(folder.dir())) {
        if (!entry.path().filename().string().ends_with(".json")) continue;
        const Json doc = morvat::json::parse(morvat::files::read_or_throw(entry.path()));
        if (pass == 1 && morvat::value::is_empty(morvat::value::get(doc, "deleted_at")))
          records.push_back(morvat::documents::canvas_record(doc));
      }
      if (pass == 1) benchmark::DoNotOptimize(morvat::json::dump_compact(records));
    }
  }
}
BENCHMARK(Canvas_List300_ReparseReference)->Unit(benchmark::kMillisecond);

void Canvas_Trash300(benchmark::State& state) {
  CanvasFolder folder(300, 40);
  for (auto _ : state) benchmark::DoNotOptimize(morvat::json::dump_compact(folder.store().list_deleted_canvases()));
}
BENCHMARK(Canvas_Trash300)->Unit(benchmark::kMillisecond);

// The route's reply built from every file (a first request).
void Canvas_MediaIndex300(benchmark::State& state) {
  CanvasFolder folder(300, 40);
  for (auto _ : state) benchmark::DoNotOptimize(morvat::documents::CanvasMediaIndex(folder.store()).reply());
}
BENCHMARK(Canvas_MediaIndex300)->Unit(benchmark::kMillisecond);

// The same reply again, nothing changed: every file's part kept.
void Canvas_MediaIndex300_Kept(benchmark::State& state) {
  CanvasFolder folder(300, 40);
  morvat::documents::CanvasMediaIndex index(folder.store());
  index.reply();
  for (auto _ : state) benchmark::DoNotOptimize(index.reply());
}
BENCHMARK(Canvas_MediaIndex300_Kept)->Unit(benchmark::kMillisecond);

// One canvas of about 20 MB (2,000 nodes of 10 kB), saved whole as the full save does.
void Canvas_FullSave20MB(benchmark::State& state) {
  CanvasFolder folder(1, 2000, 10'000);
  const Json id = folder.store().list_canvases()[0]["id"];
  for (auto _ : state) {
    folder.store().update(id, false, [](Json& d) {
      d["title"] = "t";
      return CanvasStore::Write::Stamp;
    });
  }
}
BENCHMARK(Canvas_FullSave20MB)->Unit(benchmark::kMillisecond);

}  // namespace
