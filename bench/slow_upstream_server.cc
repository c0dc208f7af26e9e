// The application under bench/load.sh upstreams: a whole App on 127.0.0.1 (ephemeral port, a
// temporary folder), a stand-in upstream that answers each request only after DELAY seconds, and
// WAITING clients that keep connection tests running against it, so that a load on the other
// routes measures them while many outside calls wait.
//   slow_upstream_server PORT_FILE [WAITING=100] [DELAY=10]
//   slow_upstream_server idle PORT_FILE      the App alone, no waiting clients (bench/load.sh idle-peers)
// Writes the App's port to PORT_FILE once the tests are under way; ends on SIGINT/SIGTERM.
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
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;

// Reads one request head (and ignores any body), then answers after `delay`.
void slow_answer(int fd, std::chrono::seconds delay) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  std::this_thread::sleep_for(delay);
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
      "{\"data\":[]}";
  ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  ::close(fd);
}

// One POST to the App on a fresh connection; returns when the reply has come (or failed).
void connection_test(std::uint16_t app_port, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(app_port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "POST /api/providers/test-connection HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(app_port) +
                                "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const bool idle = argc == 3 && std::string(argv[1]) == "idle";
  if (argc < 2 || argc > 4) {
    std::fputs("usage: slow_upstream_server PORT_FILE [WAITING] [DELAY] | idle PORT_FILE\n", stderr);
    return 2;
  }
  const char* port_file = idle ? argv[2] : argv[1];
  const int waiting = idle ? 0 : argc > 2 ? std::atoi(argv[2]) : 100;
  const std::chrono::seconds delay(!idle && argc > 3 ? std::atoi(argv[3]) : 10);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::uint16_t upstream_port = 0;
  const int upstream = morvat::bench::listen_loopback(upstream_port);
  std::thread([upstream, delay] {
    for (;;) {
      const int fd = ::accept(upstream, nullptr, nullptr);
      if (fd < 0) return;
      std::thread(slow_answer, fd, delay).detach();
    }
  }).detach();

  char pattern[] = "/tmp/morvat-slow-upstream-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  fs::create_directories(root / "program" / "static");
  using namespace morvat;
  app::AppConfig config;
  config.base_dir = root / "program";
  config.user_data_dir = root / "user";
  config.environment = Environment(Environment::Variables{{"HOME", (root / "home").string()},
                                                          {"LOCALAPPDATA", (root / "local").string()}});
  config.packaging = PackagingFlags{};
  config.upstreams = Upstreams::pointed_at("http://127.0.0.1:9");
  config.address = "127.0.0.1";
  config.port = 0;
  auto app = app::assemble_app(std::move(config));
  app->start();
  const std::uint16_t app_port = app->port();

  const std::string body =
      R"({"base_url":"http://127.0.0.1:)" + std::to_string(upstream_port) + R"(/v1","api_key":"sk-bench"})";
  for (int i = 0; i < waiting; ++i) {
    std::thread([app_port, body] {
      for (;;) connection_test(app_port, body);
    }).detach();
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::ofstream(port_file) << app_port << "\n";

  int signal = 0;
  sigwait(&stop_signals, &signal);
  std::error_code ec;
  fs::remove_all(root, ec);
  std::_Exit(0);  // the waiting clients and upstream threads end with the process
}
