// The update check under a crowd from the network (docs/performance.md), on this machine only:
//   update_check_crowd   15 machines of the network (127.0.0.2 to 127.0.0.16) each hold 64
//                        GET /api/check-update, their whole share of connections, against a
//                        release origin that accepts and never answers; meanwhile this machine
//                        asks for its own check and makes a cloud call whose upstream answers at
//                        once. Reports how the held checks answered, whether every source was
//                        asked, this machine's check and the cloud call's time.
// Default program settings throughout (5 s requests, 5.5 s waits), so the crowd lasts about 5 s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "core/json.hpp"

#include "bench_support.hpp"

namespace fs = std::filesystem;
using namespace morvat;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMachines = 15;
constexpr int kChecksEach = 64;

// Accepts every connection and never reads or answers; counts them.
class SilentOrigin {
 public:
  SilentOrigin() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4096);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard lock(mutex_);
        held_.push_back(c);
      }
    });
  }
  ~SilentOrigin() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }
  std::size_t accepted() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<int> held_;
  std::thread thread_;
};

// One HTTP/1.1 request on a connection of its own from `from`; the reply is read later.
struct Asking {
  int fd = -1;
  bool sent = false;
};

Asking ask(const std::string& from, int port, const std::string& target, const std::string& extra = {}) {
  Asking a;
  a.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  if (::bind(a.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return a;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(a.fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) return a;
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\n" + extra + "Connection: close\r\n\r\n";
  a.sent = ::send(a.fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  return a;
}

struct Reply {
  int status = 0;
  std::string body;
};

// Reads the reply to the end (the server closes: "Connection: close").
Reply read_reply(Asking& a) {
  std::string data;
  char buf[16384];
  timeval tv{60, 0};
  ::setsockopt(a.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    const ssize_t n = ::recv(a.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(a.fd);
  a.fd = -1;
  Reply r;
  if (data.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(data.c_str() + 9);
  const auto head_end = data.find("\r\n\r\n");
  if (head_end != std::string::npos) r.body = data.substr(head_end + 4);
  return r;
}

// Both sources of a check's answer were asked (they failed on their own, neither timed out
// waiting nor went without a thread).
bool both_asked(const Json& body) {
  for (const char* source : {"github", "modelscope"}) {
    const std::string error = body.value(source, Json::object()).value("error", std::string("?"));
    if (error.empty() || error.find("检测") != std::string::npos) return false;
  }
  return true;
}

}  // namespace

int main() {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  bench::Scratch scratch("morvat-check-crowd");
  SilentOrigin release;
  httplib::Server cloud;
  cloud.Get("/api/v1/me/credits/ledger",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("[]", "application/json"); });
  const int cloud_port = cloud.bind_to_any_port("127.0.0.1");
  std::thread cloud_thread([&] { cloud.listen_after_bind(); });

  fs::create_directories(scratch.path / "program" / "static");
  app::AppConfig config;
  config.base_dir = scratch.path / "program";
  config.user_data_dir = scratch.path / "user";
  config.environment = Environment({{"HOME", (scratch.path / "home").string()},
                                    {"LOCALAPPDATA", (scratch.path / "local").string()},
                                    {"VRTN_BASE_URL", "http://127.0.0.1:" + std::to_string(cloud_port) + "/api/v1/"}});
  config.packaging = PackagingFlags{};
  config.upstreams = Upstreams::pointed_at("http://127.0.0.1:" + std::to_string(release.port()));
  config.update.https_only = false;
  config.address = "127.0.0.1";
  config.port = 0;
  auto application = app::assemble_app(std::move(config));
  application->start();
  const int port = application->port();

  const auto t0 = Clock::now();
  std::vector<Asking> held;
  for (int m = 0; m < kMachines; ++m) {
    for (int i = 0; i < kChecksEach; ++i) held.push_back(ask("127.0.0." + std::to_string(m + 2), port, "/api/check-update"));
  }
  const std::size_t crowd_sources = 2u * held.size();
  while (release.accepted() < crowd_sources && Clock::now() - t0 < std::chrono::seconds(4)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::size_t asked_in_crowd = release.accepted();
  const double crowd_ready = std::chrono::duration<double>(Clock::now() - t0).count();

  Asking own = ask("127.0.0.1", port, "/api/check-update");
  const auto c0 = Clock::now();
  Asking call = ask("127.0.0.1", port, "/api/commercial/me/credits/ledger",
                    "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n");
  const Reply call_reply = read_reply(call);
  const double call_ms = std::chrono::duration<double, std::milli>(Clock::now() - c0).count();

  int ok = 0, refused = 0, other = 0, sources_asked = 0;
  for (Asking& a : held) {
    const Reply r = a.sent ? read_reply(a) : Reply{};
    if (r.status == 200) {
      ++ok;
      if (both_asked(json::parse(r.body))) ++sources_asked;
    } else if (r.status == 503) {
      ++refused;
    } else {
      ++other;
    }
  }
  const Reply own_reply = read_reply(own);
  const bool own_asked = own_reply.status == 200 && both_asked(json::parse(own_reply.body));
  const double all_done = std::chrono::duration<double>(Clock::now() - t0).count();

  std::printf("held checks: %d of %zu answered 200 (%d with both sources asked and failing), %d answered 503, "
              "%d other\n",
              ok, held.size(), sources_asked, refused, other);
  std::printf("sources asked while the crowd held: %zu of %zu (after %.2f s)\n", asked_in_crowd, crowd_sources,
              crowd_ready);
  std::printf("this machine's check: %d, both sources asked: %s\n", own_reply.status, own_asked ? "yes" : "no");
  std::printf("this machine's cloud call: %d in %.1f ms\n", call_reply.status, call_ms);
  std::printf("every check answered after %.2f s\n", all_done);

  application->stop();
  cloud.stop();
  cloud_thread.join();
  return 0;
}
