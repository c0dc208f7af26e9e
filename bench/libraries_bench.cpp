// The prompt library store at 5,000 templates (200-character positives): a read as the GET route
// makes it (load, public view, reply text) and an addition as the POST route makes it (load,
// insert, atomic save, public view, reply text).
//
//   scripts/build bench && build/bench/bench/morvat_bench --benchmark_filter=PromptLibrary
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "libraries/prompt_store.hpp"

namespace {

namespace fs = std::filesystem;
using morvat::Json;
using morvat::libraries::PromptLibraryStore;

class StoreOnDisk {
 public:
  StoreOnDisk()
      : dir_(fs::temp_directory_path() / ("prompt_bench_" + morvat::ids::random_hex(6))),
        store_(PromptLibraryStore::Options{.file = dir_ / "prompt_libraries.json",
                                           .data_dir = dir_,
                                           .builtin_templates = {},
                                           .console = {},
                                           .clock = {}}) {
    // Starts from the document the store gives for an empty folder, so the items go into a library
    // of the store's own making. The reference below points into doc, which must stay in place
    // while the loop runs.
    Json doc = store_.load_prompt_libraries();
    Json& items = doc["libraries"][0]["items"];
    const std::int64_t now = morvat::timeutil::now_ms();
    for (int i = 0; i < 5000; ++i) {
      // The random part keeps the ids apart, while all items share one timestamp taken before the
      // loop.
      items.push_back(Json{{"id", "tpl_" + morvat::ids::random_hex(6)},
                           {"name", "模板 " + std::to_string(i)},
                           {"category", "view"},
                           {"scene", "场景说明"},
                           {"positive", std::string(200, 'p')},
                           {"negative", "blurry"},
                           {"params", Json{{"比例", "16:9"}}},
                           {"created_at", now},
                           {"updated_at", now}});
    }
    // One save after all the items are added; saving per item would write the growing file 5,000
    // times.
    store_.save_prompt_libraries(doc);
  }
  ~StoreOnDisk() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  PromptLibraryStore& store() { return store_; }

 private:
  // Must stay declared before store_: members are initialised in this order, and the store's
  // options are built from dir_.
  fs::path dir_;
  PromptLibraryStore store_;
};

void PromptLibrary_Get5000(benchmark::State& state) {
  StoreOnDisk disk;
  for (auto _ : state) {
    // The reply text is made anew on each pass, so the time covers the serialising as well as the
    // read.
    benchmark::DoNotOptimize(morvat::json::dump_compact(*disk.store().current()));
  }
}
BENCHMARK(PromptLibrary_Get5000)->Unit(benchmark::kMillisecond);

// Each pass adds an item that stays, so the library grows during the run: the first update works
// on 5,000 items, the hundredth on 5,099.
void PromptLibrary_AddItem5000(benchmark::State& state) {
  StoreOnDisk disk;
  for (auto _ : state) {
    const auto saved = disk.store().update([](Json& doc) {
      Json& items = doc["libraries"][0]["items"];
      // Inserting at the front shifts all the items already there, so this step costs more as the
      // list grows.
      items.insert(items.begin(), Json{{"id", morvat::ids::prefixed("tpl_", 12)}, {"positive", "p"}});
      return true;
    });
    benchmark::DoNotOptimize(morvat::json::dump_compact(*saved));
  }
}
BENCHMARK(PromptLibrary_AddItem5000)->Unit(benchmark::kMillisecond);

// The first read after a start: parse and normalise the whole file.
void PromptLibrary_FirstGet5000(benchmark::State& state) {
  StoreOnDisk disk;
  for (auto _ : state) {
    // A new store for each pass holds nothing from the pass before, so it has to read the file
    // that disk wrote. Reusing disk's own store would measure a later read.
    PromptLibraryStore fresh(PromptLibraryStore::Options{
        .file = disk.store().file(), .data_dir = {}, .builtin_templates = {}, .console = {}, .clock = {}});
    benchmark::DoNotOptimize(morvat::json::dump_compact(*fresh.current()));
  }
}
BENCHMARK(PromptLibrary_FirstGet5000)->Unit(benchmark::kMillisecond);

}  // namespace
