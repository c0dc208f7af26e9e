// Online image generation: the near-duplicate signature of large pictures, a canvas task poll
// while a 10-slot batch of 4096x4096 PNGs is checked (in other threads), and the memory that
// 10,000 finished 4-slot canvas tasks hold (the table is never pruned).
//
//   scripts/build bench && build/bench/bench/morvat_bench --benchmark_filter=OnlineImage
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/shared_state.hpp"
#include "generation/canvas_image_tasks.hpp"
#include "generation/online_image.hpp"
#include "generation/variant_diversity.hpp"
#include "media/image.hpp"

namespace {

using namespace morvat;

// Services of a scripted batch: everything but the generator and the saver does nothing.
generation::OnlineImageServices scripted_services() {
  generation::OnlineImageServices s;
  s.with_standard_checks();
  s.resolve_provider = [](std::string_view, std::string_view) { return Json{{"id", "gw"}, {"image_models", {"m"}}}; };
  s.default_image_model = [] { return std::string("m"); };
  s.save_history = [](Json&) {};
  s.broadcast = [](const Json&) {};
  s.trace = [](std::string_view, const Json&) {};
  s.log_net_error = [](std::string_view, const std::exception_ptr&) {};
  s.clock = [] { return 1700000000.123; };
  s.new_hex_id = [] { return std::string(32, 'b'); };
  return s;
}

// Grey conversion and the 16x16 bicubic reduction of an already decoded 16-megapixel picture.
void OnlineImage_GreyBicubic16MP(benchmark::State& state) {
  static const media::Image image = bench::busy_picture(4096, 4096);
  for (auto _ : state) benchmark::DoNotOptimize(generation::_variant_image_signature(image));
}
BENCHMARK(OnlineImage_GreyBicubic16MP)->Unit(benchmark::kMillisecond);

// Decoding a PNG and its signature, at 1, 4 and 16 megapixels (side 1024, 2048, 4096).
void OnlineImage_DecodeAndSignature(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  const std::string png = media::encode_png(bench::busy_picture(side, side));
  for (auto _ : state) benchmark::DoNotOptimize(generation::_variant_image_signature(std::string_view(png)));
  state.counters["megapixels"] = side * side / 1e6;
}
BENCHMARK(OnlineImage_DecodeAndSignature)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);

// A scripted 10-slot count batch whose every slot returns a 4096x4096 PNG: the slot check, the
// probe PNG and the detector, the decode for the signature all run for real; the saver decodes
// the picture whole as the real one does. Meanwhile this thread polls a finished task record and
// writes it out as the poll route does; the p99 of one poll is reported.
void OnlineImage_TaskPollDuringBatch(benchmark::State& state) {
  static const std::string png = media::encode_png(bench::busy_picture(4096, 4096));
  static const std::string b64 = base64::encode(png);
  SharedState shared;
  models::OnlineImageRequest done_request;
  done_request.prompt = "p";
  const std::string id = generation::create_canvas_image_task(shared, done_request, std::string(32, '0'), [] { return 1.0; });
  generation::run_canvas_image_task(shared, id, [] { return Json{{"images", {"/assets/output/a.png"}}, {"prompt", "p"}}; },
                                    [] { return 2.0; });

  std::vector<double> polls;
  for (auto _ : state) {
    std::vector<std::thread> jobs;
    std::mutex jobs_mutex;
    generation::OnlineImageServices s = scripted_services();
    s.generate = [](const generation::SlotGeneration&) {
      return generation::ImageAnswer{Json{{"type", "b64"}, {"value", b64}}, Json::object()};
    };
    s.save = [](Json& image, const generation::ImageSaveOptions&) {
      media::verify(*base64::decode_lenient(image["value"].get<std::string>()));
      return std::string("/assets/output/x.png");
    };
    s.run_job = [&](std::function<void()> job) {
      std::lock_guard lock(jobs_mutex);
      jobs.emplace_back(std::move(job));
      return true;
    };
    models::OnlineImageRequest request;
    request.prompt = "p";
    request.n = 10;
    std::atomic<bool> finished{false};
    std::thread batch([&] {
      try {
        generation::build_online_image_result(s, request);
      } catch (...) {
      }
      finished = true;
    });
    while (!finished.load()) {
      const auto start = std::chrono::steady_clock::now();
      const auto record = generation::canvas_image_task(shared, id);
      benchmark::DoNotOptimize(std::string(*record));
      polls.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    batch.join();
    std::lock_guard lock(jobs_mutex);
    for (auto& j : jobs) j.join();
  }
  std::sort(polls.begin(), polls.end());
  state.counters["polls"] = static_cast<double>(polls.size());
  state.counters["poll_p99_ms"] = polls.empty() ? 0.0 : polls[polls.size() * 99 / 100];
  state.counters["poll_max_ms"] = polls.empty() ? 0.0 : polls.back();
}
BENCHMARK(OnlineImage_TaskPollDuringBatch)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Memory held by 10,000 finished canvas tasks, each with the record of a 4-slot batch, and the
// time to answer every one of them once (the reply bodies of 10,000 polls). Targets in
// docs/performance.md: a record under 2 KiB resident, all answered under 50 ms.
void OnlineImage_TenThousandTasksMemory(benchmark::State& state) {
  generation::OnlineImageServices s = scripted_services();
  int n = 0;
  s.generate = [&](const generation::SlotGeneration&) {
    return generation::ImageAnswer{Json{{"type", "b64"}, {"value", base64::encode(media::encode_png(bench::busy_picture(64 + ++n % 7, 64)))}},
                                   Json{{"id", "req"}, {"usage", {{"total_tokens", 1234}}}}};
  };
  s.save = [](Json&, const generation::ImageSaveOptions&) { return std::string("/assets/output/MV-20260101-000000-abcd.png"); };
  models::OnlineImageRequest request;
  request.prompt = "一张北欧风格的三人沙发，胡桃木腿，燕麦色布艺";
  request.n = 4;
  const Json record = generation::build_online_image_result(s, request);
  const std::size_t record_bytes = json::dump_compact(record).size();

  for (auto _ : state) {
    SharedState shared;
    const long before = bench::proc_status_kib("VmRSS");
    for (int i = 0; i < 10000; ++i) {
      char hex[33];
      std::snprintf(hex, sizeof hex, "%032x", i);
      const std::string id = generation::create_canvas_image_task(shared, request, hex, [] { return 1.0; });
      generation::run_canvas_image_task(shared, id, [&] { return record; }, [] { return 2.0; });
    }
    const long after = bench::proc_status_kib("VmRSS");
    std::vector<std::string> ids;
    ids.reserve(10000);
    {
      std::lock_guard lock(shared.canvas_task_lock);
      for (const auto& [id, record] : shared.canvas_tasks) ids.push_back(id);
    }
    std::size_t answered = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& id : ids) {
      std::string body(*generation::canvas_image_task(shared, id));  // what the poll's reply copies
      answered += body.size();
      benchmark::DoNotOptimize(body);
    }
    state.counters["answer_all_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.counters["answered_MiB"] = answered / 1048576.0;
    state.counters["rss_growth_MiB"] = (after - before) / 1024.0;
    state.counters["rss_per_task_KiB"] = static_cast<double>(after - before) / 10000;
    state.counters["record_json_KiB"] = record_bytes / 1024.0;
  }
}
BENCHMARK(OnlineImage_TenThousandTasksMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
