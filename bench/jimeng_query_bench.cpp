// A quick route while 20 Jimeng media queries run at once, the tool printing 4 MiB of log lines
// each before it answers "still queued" a few seconds later: the route's p99 and the peak growth
// of the process's resident memory (every call holds its tool's output).
//
//   scripts/build bench && build/bench/bench/morvat_bench --benchmark_filter=Jimeng_QuickRoute
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/app.hpp"
#include "bench_app.hpp"
#include "bench_support.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "http/client.hpp"

namespace {

namespace fs = std::filesystem;
using morvat::Json;
using Clock = std::chrono::steady_clock;

void Jimeng_QuickRouteWhile20QueriesPrint4MiB(benchmark::State& state) {
  const morvat::bench::Scratch scratch("morvat_jimeng_query_bench");
  const fs::path root = scratch.path;
  fs::create_directories(root / "program" / "static");
  fs::create_directories(root / "user" / "data");
  // 4 MiB of log lines (65,536 of 64 bytes), then a pause, then the queued reply.
  const fs::path tool = root / "dreamina";
  morvat::files::write_atomic(tool,
                              "#!/bin/sh\n"
                              "yes '[INFO] polling task {queue 3/12} status=querying ...........' | head -n 65536\n"
                              "sleep 4\n"
                              "echo '{\"submit_id\": \"s1\", \"gen_status\": \"querying\", \"queue_info\": {\"queue_idx\": 3}}'\n");
  fs::permissions(tool, fs::perms::owner_all);

  morvat::Environment::Variables vars;
  vars["HOME"] = (root / "home").string();
  vars["LOCALAPPDATA"] = (root / "local").string();
  vars["PATH"] = "/usr/bin:/bin";
  vars["JIMENG_BIN"] = tool.string();
  auto app = morvat::bench::start_app(root, std::move(vars));
  const std::string base = "http://127.0.0.1:" + std::to_string(app->port());

  morvat::bench::RssWatch rss;
  std::vector<std::thread> queries;
  std::vector<int> statuses(20, 0);
  std::atomic<int> finished{0};
  for (int i = 0; i < 20; ++i) {
    queries.emplace_back([&base, &statuses, &finished, i] {
      morvat::http::Client client;
      auto o = morvat::http::RequestOptions::post_json(base + "/api/jimeng/query-media", Json{{"submit_id", "s1"}, {"kind", "image"}});
      o.timeouts.read = std::chrono::minutes(2);
      try {
        statuses[i] = client.request(o).status;
      } catch (...) {
        statuses[i] = -1;
      }
      ++finished;
    });
  }
  // The quick route, every 2 ms, from the first query's start until the last has answered.
  morvat::http::Client client;
  std::vector<double> ms;
  for (auto _ : state) {
    while (finished.load() < 20) {
      const auto t0 = Clock::now();
      const auto r = client.get(base + "/api/canvas-image-tasks/none");
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (r.status != 404) state.SkipWithError("quick route failed");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  for (auto& t : queries) t.join();
  state.counters["p50_ms"] = morvat::bench::percentile(ms, 0.5);
  state.counters["p99_ms"] = morvat::bench::percentile(ms, 0.99);
  state.counters["rss_growth_mb"] = static_cast<double>(rss.growth_kib()) / 1024;
  state.counters["samples"] = static_cast<double>(ms.size());
  state.counters["queries_200"] = static_cast<double>(std::count(statuses.begin(), statuses.end(), 200));
  app->stop();
}
BENCHMARK(Jimeng_QuickRouteWhile20QueriesPrint4MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
