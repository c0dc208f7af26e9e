// The cloud account bridge against a fake cloud on 127.0.0.1 (cpp-httplib):
//   BM_CloudPost/<MB>            a proxied POST of a JSON body, against the same POST sent directly
//                                (counters: direct_ms, and the server's extra peak memory over the
//                                direct call as a multiple of the body, peak_over_body)
//   BM_CloudGetWithSessions/<n>  a proxied GET whose cookie is one of n stored sessions;
//   BM_CloudGetDirect            the same GET sent to the fake directly
//   BM_AppInfoWhile50CallsHeld   GET /api/app-info while the fake holds 50 proxied calls
//                                (counters p50_ms, p99_ms; the calls are released at the end)
//   BM_RedactSecrets/<MB>        secret masking of a text of that size, half of it one base64 run
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "app/app.hpp"
#include "cloud/bridge.hpp"
#include "core/base64.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/redact.hpp"
#include "http/client.hpp"

#include "bench_app.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using morvat::Json;
namespace bench = morvat::bench;
using Clock = std::chrono::steady_clock;

// Handlers run on the server's pool threads, so `hold` is read and written only under `mutex`, and
// `released` wakes those waiting on it.
struct FakeCloud {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable released;
  bool hold = false;

  FakeCloud() {
    server.set_payload_max_length(std::size_t(1) << 30);
    server.set_tcp_nodelay(true);  // else Nagle and delayed ACKs add 40 ms to every answer
    // Takes each POST under the prefix and answers with the size received. The body sits whole in
    // `req.body`, so the fake's own copy counts in this process's memory for direct and proxied
    // calls alike.
    server.Post(R"(/api/v1/.*)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("{\"ok\":true,\"n\":" + std::to_string(req.body.size()) + "}", "application/json");
    });
    server.Get(R"(/api/v1/me/usage)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"ok\":true}", "application/json");
    });
    server.Get(R"(/api/v1/me/notifications)", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex);
      // Waiting gives up the mutex, so many calls can be held at once. The 60 s limit ends a held
      // call even when release() is not called.
      released.wait_for(lock, std::chrono::seconds(60), [this] { return !hold; });
      res.set_content("[]", "application/json");
    });
    // A held call occupies its worker until released, so the pool must be larger than the number
    // held: 50 held calls leave 30 of the 80 threads. The server takes ownership of the pool.
    server.new_task_queue = [] { return new httplib::ThreadPool(80); };
    // Binding happens before the thread starts, so `port` is set by the time url() is used. The
    // constructor then returns only once the server is running.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Held handlers are let go first; otherwise shutting down would wait for them until their 60 s
  // limit. The thread can be joined only after stop() has ended its listening loop.
  ~FakeCloud() {
    release();
    server.stop();
    thread.join();
  }
  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    released.notify_all();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
};

// The program and the fake cloud it talks to, in one process. `cloud` is declared before `app`
// because its port goes into the program's environment before the start.
struct Bridge {
  fs::path root = fs::temp_directory_path() / ("morvat-cloud-bench-" + morvat::ids::random_hex(6));
  FakeCloud cloud;
  std::unique_ptr<morvat::app::App> app;
  morvat::http::Client client;

  Bridge() {
    fs::create_directories(root / "program" / "static");
    morvat::Environment::Variables vars;
    vars["HOME"] = (root / "home").string();
    vars["LOCALAPPDATA"] = (root / "local").string();
    vars["VRTN_BASE_URL"] = cloud.url("/api/v1");
    app = morvat::bench::start_app(root, std::move(vars));
  }
  // The program goes first, while its folder and the fake still exist; `cloud` is destroyed after
  // this body. The error code keeps a failed removal from throwing out of the destructor.
  ~Bridge() {
    app.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string local(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(app->port()) + path;
  }
  // The options are taken by value, so a caller can reuse one object in a loop without gathering
  // an Origin header per call.
  morvat::http::ClientResponse call(morvat::http::RequestOptions o) {
    o.headers.emplace_back("Origin", "http://127.0.0.1:" + std::to_string(app->port()));
    o.timeouts.read = std::chrono::seconds(120);
    return client.request(o);
  }
};

// Pads the image field so the whole body has `bytes` bytes. The opening is 33 characters and the
// ending 2, so 1 MiB (1048576) takes 1048541 letters. The comparison keeps the unsigned
// subtraction from wrapping: a size of 35 or less gives the bare 35-byte body.
std::string json_body(std::size_t bytes) {
  std::string body = "{\"skill\":\"true_upscale\",\"image\":\"";
  body.append(bytes > body.size() + 2 ? bytes - body.size() - 2 : 0, 'A');
  body += "\"}";
  return body;
}

morvat::http::RequestOptions post(const std::string& url, const std::string& body) {
  morvat::http::RequestOptions o;
  o.method = "POST";
  o.url = url;
  o.body = body;
  o.headers = {{"Content-Type", "application/json"}};
  return o;
}

// Client, program and fake share one process, so a memory peak covers all three. The direct call
// measures the client's and the fake's share, which is then subtracted from the proxied one.
void BM_CloudPost(benchmark::State& state) {
  Bridge b;
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  const std::string body = json_body(size);
  // The direct call: client -> fake cloud.
  double direct_ms = 0;
  std::size_t direct_extra = 0;
  {
    b.call(post(b.cloud.url("/api/v1/client/generate"), body));  // warm up
    // The peak is reset before the base is read, else VmHWM could still show the warm-up's higher
    // peak.
    bench::reset_peak_rss();
    const long base = bench::proc_status_kib("VmRSS");
    const auto t0 = Clock::now();
    b.call(post(b.cloud.url("/api/v1/client/generate"), body));
    direct_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    direct_extra = static_cast<std::size_t>(bench::proc_status_kib("VmHWM") - base) * 1024;
  }
  std::size_t proxied_extra = 0;
  for (auto _ : state) {
    bench::reset_peak_rss();
    const long base = bench::proc_status_kib("VmRSS");
    const auto r = b.call(post(b.local("/api/commercial/client/generate"), body));
    if (r.status != 200) state.SkipWithError("proxied POST failed");
    // Keeps the worst iteration, converted from KiB to bytes to match `size`.
    proxied_extra = std::max(proxied_extra, static_cast<std::size_t>(bench::proc_status_kib("VmHWM") - base) * 1024);
  }
  state.counters["direct_ms"] = direct_ms;
  // With a 10 MiB body, 50 MiB extra when proxied and 20 MiB when direct give 3.0. Converting
  // before subtracting lets a smaller proxied figure come out negative instead of wrapping.
  state.counters["peak_over_body"] =
      (static_cast<double>(proxied_extra) - static_cast<double>(direct_extra)) / static_cast<double>(size);
}
// Real time is used because much of the work runs on the server threads, which the benchmark
// thread's CPU time leaves out.
BENCHMARK(BM_CloudPost)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CloudGetWithSessions(benchmark::State& state) {
  Bridge b;
  auto& sessions = b.app->cloud().sessions();
  Json store = Json::object();
  std::string id;
  // Protected once and shared by every record, so filling 10,000 sessions does not repeat that
  // step.
  const std::string token_dpapi = sessions.protect("token-of-the-bench");
  for (int i = 0; i < std::max<int>(1, static_cast<int>(state.range(0))); ++i) {
    id = morvat::ids::uuid4_hex() + morvat::ids::uuid4_hex();
    store[id] = Json{{"token_dpapi", token_dpapi}, {"created_at", "2025-01-01T00:00:00+00:00"}};
  }
  sessions.save(store);
  morvat::http::RequestOptions o;
  o.url = b.local("/api/commercial/me/usage");
  // `id` still holds the key of the last session added, so the cookie names a stored one.
  o.headers = {{"Cookie", "morvat-commercial-session=" + id}};
  for (auto _ : state) {
    const auto r = b.call(o);
    if (r.status != 200) state.SkipWithError("proxied GET failed");
  }
}
BENCHMARK(BM_CloudGetWithSessions)->Arg(1)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same GET sent to the fake directly: what the proxy adds is the difference.
void BM_CloudGetDirect(benchmark::State& state) {
  // The program is started here too, though the calls bypass it, so both GET benchmarks run in the
  // same surroundings.
  Bridge b;
  morvat::http::RequestOptions o;
  o.url = b.cloud.url("/api/v1/me/usage");
  for (auto _ : state) b.call(o);
}
BENCHMARK(BM_CloudGetDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AppInfoWhile50CallsHeld(benchmark::State& state) {
  Bridge b;
  {
    // Set before any call starts, so none of the 50 can slip through unheld.
    std::lock_guard lock(b.cloud.mutex);
    b.cloud.hold = true;
  }
  std::vector<std::thread> held;
  for (int i = 0; i < 50; ++i) {
    held.emplace_back([&b] {
      morvat::http::RequestOptions o;
      o.url = b.local("/api/commercial/me/notifications");
      morvat::http::Client own;
      o.headers = {{"Origin", "http://127.0.0.1:" + std::to_string(b.app->port())}};
      // Longer than the fake's 60 s hold, so this client does not give up first.
      o.timeouts.read = std::chrono::seconds(90);
      // An exception leaving a thread's function would terminate the whole process.
      try {
        own.request(o);
      } catch (const std::exception&) {
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto r = b.client.get(b.local("/api/app-info"));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (r.status != 200) state.SkipWithError("app-info failed");
  }
  // Must come before the joins, which would otherwise wait for the held calls to time out.
  b.cloud.release();
  for (auto& t : held) t.join();
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    // With 2000 samples these are the sorted entries at index 1000 and 1980.
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
}
BENCHMARK(BM_AppInfoWhile50CallsHeld)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RedactSecrets(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  std::string text = "Authorization: Bearer abcdefgh12345678 token=xyz12345 see https://u:p@h/x?k=v ";
  while (text.size() < size / 2) text += "the quick brown fox jumps over the lazy dog, 0123456789. ";
  // The unbroken run follows ordinary prose: at 1 MiB it is 524288 letters. The prose may
  // overshoot its half by part of a sentence, so throughput is counted from the real text size.
  text += std::string(size / 2, 'Q');
  for (auto _ : state) benchmark::DoNotOptimize(morvat::redact::redact_secrets(text, 1200));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RedactSecrets)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
