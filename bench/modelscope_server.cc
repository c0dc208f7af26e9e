// ModelScope image tasks under load, two modes:
//   modelscope_server wait PORT_FILE [WAITING=50]
//     A whole App on 127.0.0.1 (ephemeral port, a temporary folder) whose ModelScope is a stand-in
//     that accepts every task and reports it "RUNNING" for ever; WAITING clients keep
//     POST /api/angle/generate exchanges waiting on it (real 2 s poll interval). Writes the App's
//     port to PORT_FILE once they wait, prints the threads and resident memory before and after,
//     and ends on SIGINT/SIGTERM. bench/load.sh modelscope runs wrk on GET /api/config meanwhile.
//   modelscope_server store [MEGABYTES=30]
//     Stores one output image of that size from a stand-in host through the task's download and
//     prints how much the peak resident memory grew.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "bench_support.hpp"
#include "core/config.hpp"
#include "diagnostics/live_updates.hpp"
#include "generation/modelscope_task.hpp"
#include "http/client.hpp"

namespace {

namespace fs = std::filesystem;

// The stand-in ModelScope: every task accepted and "RUNNING" for ever; /img.png streams `image`
// from memory without a copy.
std::uint16_t start_stand_in(const std::string* image) {
  auto server = std::make_shared<httplib::Server>();
  server->Post("/v1/images/generations", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"task_id": "bench-task"})", "application/json");
  });
  server->Get("/v1/tasks/.*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"task_status": "RUNNING"})", "application/json");
  });
  server->Get("/img.png", [image](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(image->size(), "image/png",
                             [image](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(image->data() + offset, std::min<std::size_t>(length, 65536));
                             });
  });
  const int port = server->bind_to_any_port("127.0.0.1");
  std::thread([server] { server->listen_after_bind(); }).detach();
  return static_cast<std::uint16_t>(port);
}

// One exchange kept waiting: a new one as soon as the last ends.
void angle_generate(std::uint16_t app_port) {
  httplib::Client client("127.0.0.1", app_port);
  client.set_read_timeout(std::chrono::hours(1));
  (void)client.Post("/api/angle/generate", R"({"prompt": "bench", "api_key": "ms-bench"})", "application/json");
}

morvat::app::AppConfig bench_config(const fs::path& root, const std::string& origin) {
  using namespace morvat;
  fs::create_directories(root / "program" / "static");
  app::AppConfig config;
  config.base_dir = root / "program";
  config.user_data_dir = root / "user";
  config.environment = Environment(Environment::Variables{{"HOME", (root / "home").string()},
                                                          {"LOCALAPPDATA", (root / "local").string()}});
  config.packaging = PackagingFlags{};
  config.upstreams = Upstreams::pointed_at(origin);
  config.address = "127.0.0.1";
  config.port = 0;
  return config;
}

int wait_mode(const char* port_file, int waiting) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const std::uint16_t ms_port = start_stand_in(nullptr);
  char pattern[] = "/tmp/morvat-modelscope-bench-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  auto app = morvat::app::assemble_app(bench_config(root, "http://127.0.0.1:" + std::to_string(ms_port)));
  app->start();
  const std::uint16_t app_port = app->port();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long threads_before = morvat::bench::proc_status_kib("Threads");
  const long rss_before = morvat::bench::proc_status_kib("VmRSS");

  for (int i = 0; i < waiting; ++i) {
    std::thread([app_port] {
      for (;;) angle_generate(app_port);
    }).detach();
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  // The clients' own threads count too: subtract them.
  const long threads_after = morvat::bench::proc_status_kib("Threads") - waiting;
  const long rss_after = morvat::bench::proc_status_kib("VmRSS");
  std::fprintf(stderr,
               "%d waiting exchanges: threads %ld -> %ld (%.2f per exchange), resident %ld kB -> %ld kB "
               "(%.1f kB per exchange, the clients' stacks included)\n",
               waiting, threads_before, threads_after,
               static_cast<double>(threads_after - threads_before) / waiting, rss_before, rss_after,
               static_cast<double>(rss_after - rss_before) / waiting);
  std::ofstream(port_file) << app_port << "\n";

  int signal = 0;
  sigwait(&stop_signals, &signal);
  std::error_code ec;
  fs::remove_all(root, ec);
  std::_Exit(0);  // the waiting clients and stand-in threads end with the process
}

int store_mode(int megabytes) {
  using namespace morvat;
  std::string image(static_cast<std::size_t>(megabytes) << 20, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 2654435761u >> 13);
  const std::uint16_t port = start_stand_in(&image);
  const bench::Scratch scratch("morvat_modelscope_store");
  const fs::path& root = scratch.path;
  Config config(Locations::under(root / "program", root / "user"), Environment(Environment::Variables{}));
  fs::create_directories(config.locations().output_output_dir);
  http::Client client;
  diagnostics::ConnectionManager hub;
  EventLoopHandle loop;
  std::mutex history_lock;
  const generation::ModelScopeServices services{.config = config, .client = client, .root = "", .hub = hub,
                                                .loop = loop, .history_lock = history_lock, .clock = {}};
  // Warm the client (TLS and resolver set-up) before the reading that counts.
  (void)generation::store_modelscope_image(services, "http://127.0.0.1:" + std::to_string(port) + "/warm");
  bench::reset_peak_rss();
  const long before = bench::proc_status_kib("VmHWM");
  const auto t0 = std::chrono::steady_clock::now();
  const auto url = generation::store_modelscope_image(services, "http://127.0.0.1:" + std::to_string(port) + "/img.png");
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const long after = bench::proc_status_kib("VmHWM");
  std::printf("stored %d MB as %s in %.1f ms; peak resident memory grew by %ld kB\n", megabytes,
              url ? url->c_str() : "(nothing)", ms, after - before);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "wait" && argc >= 3) return wait_mode(argv[2], argc > 3 ? std::atoi(argv[3]) : 50);
  if (mode == "store") return store_mode(argc > 2 ? std::atoi(argv[2]) : 30);
  std::fputs("usage: modelscope_server wait PORT_FILE [WAITING] | store [MEGABYTES]\n", stderr);
  return 2;
}
