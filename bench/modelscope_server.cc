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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "core/config.hpp"
#include "diagnostics/live_updates.hpp"
#include "generation/modelscope_task.hpp"
#include "http/client.hpp"

namespace {

namespace fs = std::filesystem;

int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 512) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("modelscope stand-in");
    std::exit(1);
  }
  port = ntohs(addr.sin_port);
  return fd;
}

void send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Reads one request head (and whatever body came with it), then answers and closes.
void answer(int fd, const std::string* image) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  std::string body = got.starts_with("POST") ? R"({"task_id": "bench-task"})" : R"({"task_status": "RUNNING"})";
  const char* type = "application/json";
  std::size_t length = body.size();
  if (image != nullptr && got.find("/img.png") == std::string::npos) image = nullptr;
  if (image != nullptr) {
    type = "image/png";
    length = image->size();
  }
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
                           "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
  send_all(fd, head.data(), head.size());
  if (image != nullptr) {
    send_all(fd, image->data(), image->size());
  } else {
    send_all(fd, body.data(), body.size());
  }
  ::close(fd);
}

std::uint16_t start_stand_in(const std::string* image) {
  std::uint16_t port = 0;
  const int listener = listen_loopback(port);
  std::thread([listener, image] {
    for (;;) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      std::thread(answer, fd, image).detach();
    }
  }).detach();
  return port;
}

// "VmHWM", "VmRSS" (kB) or "Threads" of this process.
long status_value(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// One exchange kept waiting: a new one as soon as the last ends.
void angle_generate(std::uint16_t app_port) {
  const std::string body = R"({"prompt": "bench", "api_key": "ms-bench"})";
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(app_port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "POST /api/angle/generate HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app_port) +
                                "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    send_all(fd, request.data(), request.size());
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  ::close(fd);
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
  const long threads_before = status_value("Threads");
  const long rss_before = status_value("VmRSS");

  for (int i = 0; i < waiting; ++i) {
    std::thread([app_port] {
      for (;;) angle_generate(app_port);
    }).detach();
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  // The clients' own threads count too: subtract them.
  const long threads_after = status_value("Threads") - waiting;
  const long rss_after = status_value("VmRSS");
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
  char pattern[] = "/tmp/morvat-modelscope-store-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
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
  const long before = status_value("VmHWM");
  const auto t0 = std::chrono::steady_clock::now();
  const auto url = generation::store_modelscope_image(services, "http://127.0.0.1:" + std::to_string(port) + "/img.png");
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const long after = status_value("VmHWM");
  std::printf("stored %d MB as %s in %.1f ms; peak resident memory grew by %ld kB\n", megabytes,
              url ? url->c_str() : "(nothing)", ms, after - before);
  std::error_code ec;
  fs::remove_all(root, ec);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "wait" && argc >= 3) return wait_mode(argv[2], argc > 3 ? std::atoi(argv[3]) : 50);
  if (mode == "store") return store_mode(argc > 2 ? std::atoi(argv[2]) : 30);
  std::fputs("usage: modelscope_server wait PORT_FILE [WAITING] | store [MEGABYTES]\n", stderr);
  return 2;
}
