// Canvas video: the result URLs of a 5 MB answer nested 10,000 levels deep, and a quick route
// while 50 canvas video requests wait on a task that never ends (p99, memory, threads).
//
//   scripts/build bench && build/bench/bench/morvat_bench --benchmark_filter=Video
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "app/app.hpp"
#include "bench_app.hpp"
#include "bench_support.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "generation/video_outputs.hpp"
#include "http/client.hpp"

namespace {

namespace fs = std::filesystem;
using morvat::Json;
using Clock = std::chrono::steady_clock;

// About 5 MB: a list of 80,000 URLs, then one URL under 10,000 levels of {"data": ...}.
Json deep_answer() {
  // Built from the inside out: the URL is the core and each round puts one more object around it.
  Json deep = "https://cdn.example/deep.mp4";
  for (int i = 0; i < 10000; ++i) {
    Json wrapper = Json::object();
    // Moving keeps each round cheap; a copy would duplicate the whole nest 10,000 times.
    wrapper["data"] = std::move(deep);
    deep = std::move(wrapper);
  }
  Json answer = {{"videos", Json::array()}};
  // An entry takes about 63 bytes with quotes and comma, so 80,000 of them give the 5 MB; the nest
  // adds some 90 KB.
  for (int i = 0; i < 80000; ++i) answer["videos"].push_back("https://cdn.example/videos/" + std::to_string(i) + "/clip-with-a-longer-name.mp4");
  answer["videos"].push_back(std::move(deep));
  return answer;
}

// The answer is static because the library may call this function several times while it settles
// the iteration count. It is built once, outside the timed loop.
void Video_OutputUrlsDeepAnswer(benchmark::State& state) {
  static const Json answer = deep_answer();
  for (auto _ : state) benchmark::DoNotOptimize(morvat::generation::video_output_urls(answer));
  state.counters["answer_mb"] = static_cast<double>(morvat::json::dump_compact(answer).size()) / 1e6;
}
BENCHMARK(Video_OutputUrlsDeepAnswer)->Unit(benchmark::kMillisecond)->UseRealTime();

// A generic video gateway whose tasks run for ever.
struct EndlessGateway {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Returns when the server is running, so port can be used at once. Binding happens before the
  // thread starts, which lets the constructor set port without a race.
  EndlessGateway() {
    server.Post("/v1/videos/generations", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"task_id": "task_endless"})", "application/json");
    });
    // Matches any task id, so a poll never sees a final state.
    server.Get(R"(/v1/videos/generations/.*)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"status": "running"})", "application/json");
    });
    // The server takes ownership of the pool. Its 16 threads answer the polls of all 50 waiting
    // requests.
    server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stopping makes listen_after_bind return; without that the join would wait for ever.
  ~EndlessGateway() {
    server.stop();
    thread.join();
  }
};

// The gateway is declared first and so destroyed last, after the app that polls it.
void Video_QuickRouteWhile50Wait(benchmark::State& state) {
  EndlessGateway gateway;
  const morvat::bench::Scratch scratch("morvat_video_bench");
  const fs::path root = scratch.path;
  fs::create_directories(root / "program" / "static");
  fs::create_directories(root / "user" / "data");
  // Written before the app starts. The id gw ties this entry to the provider_id in the requests
  // below.
  morvat::files::write_atomic(root / "user" / "data" / "api_providers.json",
                              Json::array({{{"id", "gw"}, {"name", "Gateway"}, {"enabled", true},
                                            {"base_url", "http://127.0.0.1:" + std::to_string(gateway.port) + "/v1"}}})
                                  .dump());
  morvat::Environment::Variables vars;
  vars["HOME"] = (root / "home").string();
  vars["LOCALAPPDATA"] = (root / "local").string();
  vars["API_PROVIDER_GW_KEY"] = "k";
  auto app = morvat::bench::start_app(root, std::move(vars));
  const std::string base = "http://127.0.0.1:" + std::to_string(app->port());

  // Both baselines are read before the waits start, so the growth also includes the 50 client
  // threads of this process, not just the app's own.
  const long rss_before = morvat::bench::proc_status_kib("VmRSS");
  const long threads_before = morvat::bench::proc_status_kib("Threads");
  std::vector<std::thread> waits;
  for (int i = 0; i < 50; ++i) {
    waits.emplace_back([&base] {
      morvat::http::Client client;
      auto o = morvat::http::RequestOptions::post_json(base + "/api/canvas-video", Json{{"prompt", "a chair"}, {"provider_id", "gw"}});
      // Keeps the client from giving up while the quick route is being timed.
      o.timeouts.read = std::chrono::minutes(30);
      try {
        client.request(o);
      } catch (...) {
        // the app stops under the waits at the end
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // every request has submitted and polls
  morvat::http::Client client;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // No task has this id, so 404 is the expected answer and any other status is an error.
    const auto r = client.get(base + "/api/canvas-image-tasks/none");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (r.status != 404) state.SkipWithError("quick route failed");
  }
  state.counters["p50_ms"] = morvat::bench::percentile(ms, 0.5);
  state.counters["p99_ms"] = morvat::bench::percentile(ms, 0.99);
  // Memory and threads are read while the 50 requests are still held; after the stop below the
  // figures would mean nothing.
  state.counters["rss_growth_mb"] = static_cast<double>(morvat::bench::proc_status_kib("VmRSS") - rss_before) / 1024;
  state.counters["threads_added"] = static_cast<double>(morvat::bench::proc_status_kib("Threads") - threads_before);
  // The stop has to come before the joins: the tasks never finish, so the waiting clients return
  // when the app goes away.
  app->stop();
  for (auto& t : waits) t.join();
}
// A fixed count avoids trial runs, which would repeat the set-up and its 3 seconds. With 2,000
// samples, about 20 lie above the p99.
BENCHMARK(Video_QuickRouteWhile50Wait)->Iterations(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
