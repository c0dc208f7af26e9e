// Local ComfyUI generation against a fake ComfyUI server on 127.0.0.1 (cpp-httplib):
//   BM_ComfyHistoryListing5000        GET /api/history's listing over 5,000 records (about 25 MB)
//   BM_ComfyHistoryListing5000Remembered  the same reply again, as the route answers it (remembered)
//   BM_ComfyHistorySave5000           one result saved into that file (the cap keeps 5,000); counter
//                                     listing_after_ms: the listing's body after it
//   BM_ComfyQueueStatusWhileLocked    GET /api/queue_status while another thread holds the history
//                                     lock (counters p50_us, p99_us)
//   BM_ComfyDownload1GiB              one 1 GiB /view output copied into the results folder
//                                     (counter peak_growth_mb: the process's extra peak memory)
//   BM_ComfyPoolRouteWhile16RunsPoll  GET /api/workflows (a pool route) while 16 runs poll the fake
//                                     (counters p50_ms, p99_ms; the runs end when the app stops)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "app/app.hpp"
#include "bench_app.hpp"
#include "bench_support.hpp"
#include "comfy/history_routes.hpp"
#include "comfy/outputs.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/locations.hpp"
#include "generation/history.hpp"
#include "http/client.hpp"

namespace {

namespace fs = std::filesystem;
using morvat::Json;
using Clock = std::chrono::steady_clock;

// A ComfyUI server that is idle, never finishes a prompt and serves one large output.
struct FakeComfy {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::uint64_t output_bytes = 1ull << 30;

  FakeComfy() {
    server.set_tcp_nodelay(true);
    server.Get("/queue", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    server.Get("/object_info", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"KSampler": {}})", "application/json");
    });
    server.Post("/prompt", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"prompt_id": "p1"})", "application/json");
    });
    server.Get(R"(/history/.*)", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    server.Get("/view", [this](const httplib::Request&, httplib::Response& res) {
      auto sent = std::make_shared<std::uint64_t>(0);
      res.set_content_provider(output_bytes, "image/png", [sent](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        static const std::string block(1 << 20, 'x');
        const std::size_t n = std::min(length, block.size());
        sink.write(block.data(), n);
        *sent = offset + n;
        return true;
      });
    });
    server.new_task_queue = [] { return new httplib::ThreadPool(40); };
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeComfy() {
    server.stop();
    thread.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
};

struct Studio {
  morvat::bench::Scratch scratch{"morvat_comfy_bench"};
  fs::path root = scratch.path;
  std::unique_ptr<morvat::app::App> app;
  morvat::http::Client client;

  explicit Studio(const std::string& comfy_addr) {
    fs::create_directories(root / "program" / "static");
    fs::create_directories(root / "program" / "workflows");
    morvat::files::write_atomic(root / "program" / "workflows" / "flow.json",
                                R"({"22": {"class_type": "KSampler", "inputs": {}}})");
    morvat::Environment::Variables vars;
    vars["HOME"] = (root / "home").string();
    vars["LOCALAPPDATA"] = (root / "local").string();
    vars["COMFYUI_INSTANCES"] = comfy_addr;
    app = morvat::bench::start_app(root, std::move(vars));
  }
  ~Studio() { app.reset(); }
  std::string local(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(app->port()) + path; }
};

// 5,000 records of about 4.7 kB (23 MB), as the program writes them.
std::string history_text_5000() {
  Json records = Json::array();
  const std::string prompt(4500, 'p');
  for (int i = 0; i < 5000; ++i) {
    records.push_back({{"prompt", prompt}, {"images", {"/assets/output/MV-" + std::to_string(i) + ".png"}},
                       {"timestamp", 1.7e9 + i}, {"type", i % 2 ? "zimage" : "workflow-test"}, {"task_id", i}});
  }
  return morvat::json::dump_pretty(records, 4);
}

// GET /api/history's body, the first after another program replaced the file (read anew).
void BM_ComfyHistoryListing5000(benchmark::State& state) {
  const morvat::bench::Scratch scratch("morvat_comfy_history");
  const fs::path file = scratch.path / "history.json";
  const std::string text = history_text_5000();
  morvat::comfy::HistoryListings listings;
  const auto quiet = [](std::string_view) {};
  for (auto _ : state) {
    state.PauseTiming();
    morvat::files::write_atomic(file, text);
    state.ResumeTiming();
    benchmark::DoNotOptimize(listings.body(file, "", quiet));
  }
  state.counters["file_mb"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ComfyHistoryListing5000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One result saved into the same file (the cap keeps 5,000), and the body of the listing after it.
void BM_ComfyHistorySave5000(benchmark::State& state) {
  const morvat::bench::Scratch scratch("morvat_comfy_history");
  const fs::path file = scratch.path / "history.json";
  morvat::files::write_atomic(file, history_text_5000());
  std::mutex lock;
  morvat::comfy::HistoryListings listings;
  const auto quiet = [](std::string_view) {};
  double t = 1.8e9;
  const Json record = {{"prompt", std::string(4500, 'q')}, {"images", {"/assets/output/new.png"}}, {"type", "online"}};
  for (auto _ : state) morvat::generation::save_to_history(file, lock, Json(record), t++);
  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) {
    morvat::generation::save_to_history(file, lock, Json(record), t++);
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(listings.body(file, "", quiet));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  state.counters["listing_after_ms"] = morvat::bench::percentile(ms, 0.5);
}
BENCHMARK(BM_ComfyHistorySave5000)->Unit(benchmark::kMillisecond)->UseRealTime();

// GET /api/history's body over the same file as the application answers it again (the reply
// remembered while the file keeps its stamp).
void BM_ComfyHistoryListing5000Remembered(benchmark::State& state) {
  const morvat::bench::Scratch scratch("morvat_comfy_history");
  const fs::path file = scratch.path / "history.json";
  morvat::files::write_atomic(file, history_text_5000());
  morvat::comfy::HistoryListings listings;
  const auto quiet = [](std::string_view) {};
  benchmark::DoNotOptimize(listings.body(file, "", quiet));
  for (auto _ : state) benchmark::DoNotOptimize(listings.body(file, "", quiet));
}
BENCHMARK(BM_ComfyHistoryListing5000Remembered)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ComfyQueueStatusWhileLocked(benchmark::State& state) {
  FakeComfy comfy;
  Studio studio(comfy.addr());
  std::lock_guard held(studio.app->shared().history_lock);  // a save that never ends
  std::vector<double> us;
  const std::string url = studio.local("/api/queue_status?client_id=c1");
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto r = studio.client.get(url);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (r.status != 200) state.SkipWithError("queue status failed");
  }
  state.counters["p50_us"] = morvat::bench::percentile(us, 0.5);
  state.counters["p99_us"] = morvat::bench::percentile(us, 0.99);
}
BENCHMARK(BM_ComfyQueueStatusWhileLocked)->Iterations(5000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ComfyDownload1GiB(benchmark::State& state) {
  FakeComfy comfy;
  const morvat::bench::Scratch scratch("morvat_comfy_download");
  const morvat::Locations loc = morvat::Locations::under(scratch.path / "program", scratch.path / "user");
  fs::create_directories(loc.output_output_dir);
  morvat::http::Client client;
  long growth = 0;  // KiB
  for (auto _ : state) {
    morvat::bench::reset_peak_rss();
    const long base = morvat::bench::proc_status_kib("VmRSS");
    const std::string url = morvat::comfy::download_comfy_output(client, loc, comfy.addr(), Json{{"filename", "big.png"}});
    growth = std::max(growth, morvat::bench::proc_status_kib("VmHWM") - base);
    if (!url.starts_with("/assets/output/")) state.SkipWithError("download failed");
    fs::remove(loc.output_output_dir / url.substr(15));
  }
  state.counters["peak_growth_mb"] = static_cast<double>(growth) / 1024;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * comfy.output_bytes));
}
BENCHMARK(BM_ComfyDownload1GiB)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ComfyPoolRouteWhile16RunsPoll(benchmark::State& state) {
  FakeComfy comfy;
  auto studio = std::make_unique<Studio>(comfy.addr());
  std::vector<std::thread> runs;
  for (int i = 0; i < 16; ++i) {
    runs.emplace_back([&studio] {
      morvat::http::Client client;
      auto o = morvat::http::RequestOptions::post_json(studio->local("/api/generate"),
                                                       Json{{"workflow_json", "flow.json"}});
      o.timeouts.read = std::chrono::minutes(10);
      try {
        client.request(o);
      } catch (...) {
        // the app stops under the run at the end
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // every run is polling now
  std::vector<double> ms;
  const std::string url = studio->local("/api/workflows");
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto r = studio->client.get(url);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (r.status != 200) state.SkipWithError("listing failed");
  }
  state.counters["p50_ms"] = morvat::bench::percentile(ms, 0.5);
  state.counters["p99_ms"] = morvat::bench::percentile(ms, 0.99);
  studio->app->stop();
  for (auto& t : runs) t.join();
}
BENCHMARK(BM_ComfyPoolRouteWhile16RunsPoll)->Iterations(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
