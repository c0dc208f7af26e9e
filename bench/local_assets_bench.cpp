// The local asset tree at 5,000 files in 50 folders (2,500 PNG pictures, each with a caption and
// a classification sidecar, and 2,500 videos):
//   BM_LocalAssets_ListWarm   the reply text of GET /api/local-assets written again (each file's
//                             record text remembered while the file and its sidecars keep their
//                             stamps)
//   BM_LocalAssets_ListCold   the same with an empty memo each time (every picture header and
//                             sidecar read)
//   BM_LocalAssets_RenameFolder  a folder renamed back and forth with the full re-walk and reply
//                                text, as PATCH /api/local-assets/folders answers
//
//   scripts/build bench && build/bench/bench/morvat_bench --benchmark_filter=LocalAssets
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/rename.hpp"
#include "libraries/local_assets.hpp"
#include "media/image.hpp"

namespace {

namespace fs = std::filesystem;
using morvat::Json;
namespace libraries = morvat::libraries;

class TreeOnDisk {
 public:
  TreeOnDisk() : scratch_("local_assets_bench") {
    const std::string png = morvat::media::encode_png(morvat::media::make_image("RGB", 64, 48, 120));
    const std::string sidecar =
        R"({"summary": "木质餐桌", "categories": {"style": ["北欧", "现代"], "materials": ["木材"]}, "tags": ["餐桌", "木"], "flat": [], "updated_at": 1})";
    for (int f = 0; f < 50; ++f) {
      const fs::path folder = root() / ("folder_" + std::to_string(f));
      fs::create_directories(folder);
      for (int i = 0; i < 100; ++i) {
        const std::string stem = "up_" + morvat::ids::random_hex(6) + "_item" + std::to_string(i);
        if (i % 2 == 0) {
          std::ofstream(folder / (stem + ".png"), std::ios::binary) << png;
          std::ofstream(folder / (stem + ".txt"), std::ios::binary) << "一张木质餐桌，北欧风格，自然光";
          std::ofstream(folder / (stem + ".classification.json"), std::ios::binary) << sidecar;
        } else {
          std::ofstream(folder / (stem + ".mp4"), std::ios::binary) << "video";
        }
      }
    }
  }
  const fs::path& root() const { return scratch_.path; }

 private:
  morvat::bench::Scratch scratch_;
};

void BM_LocalAssets_ListWarm(benchmark::State& state) {
  TreeOnDisk tree;
  libraries::LocalUploadMemo memo;
  const libraries::LocalUploads uploads{tree.root(), &memo};
  benchmark::DoNotOptimize(libraries::local_upload_reply_text(uploads, Json::object(), true));
  for (auto _ : state) {
    benchmark::DoNotOptimize(libraries::local_upload_reply_text(uploads, Json::object(), true));
  }
}
BENCHMARK(BM_LocalAssets_ListWarm)->Unit(benchmark::kMillisecond);

void BM_LocalAssets_ListCold(benchmark::State& state) {
  TreeOnDisk tree;
  for (auto _ : state) {
    libraries::LocalUploadMemo memo;
    const libraries::LocalUploads uploads{tree.root(), &memo};
    benchmark::DoNotOptimize(libraries::local_upload_reply_text(uploads, Json::object(), true));
  }
}
BENCHMARK(BM_LocalAssets_ListCold)->Unit(benchmark::kMillisecond);

void BM_LocalAssets_RenameFolder(benchmark::State& state) {
  TreeOnDisk tree;
  libraries::LocalUploadMemo memo;
  const libraries::LocalUploads uploads{tree.root(), &memo};
  benchmark::DoNotOptimize(libraries::local_upload_reply_text(uploads, Json::object(), true));
  bool flip = false;
  for (auto _ : state) {
    const fs::path a = tree.root() / "folder_7", b = tree.root() / "renamed_7";
    morvat::files::rename_noreplace(flip ? b : a, flip ? a : b);
    flip = !flip;
    Json head = Json::object();
    head["ok"] = true;
    head["folder"] = Json{{"path", flip ? "renamed_7" : "folder_7"}, {"name", flip ? "renamed_7" : "folder_7"}};
    benchmark::DoNotOptimize(libraries::local_upload_reply_text(uploads, head, false));
  }
}
BENCHMARK(BM_LocalAssets_RenameFolder)->Unit(benchmark::kMillisecond);

}  // namespace
