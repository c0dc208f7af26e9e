// Chats against a model that sends one delta and then nothing, held open from this machine while
// another request is asked again and again:
//   Chat_ProvidersWhileSilentStreams/<N>   N streaming chats (0 or 60) open; the latency of GET
//                                          /api/providers (p50_ms, p99_ms), the streams that got
//                                          their head and first delta (heads), and the resident
//                                          memory each open stream costs (kib_per_stream: growth
//                                          while opening them / N)
//   Chat_QuickTurnWhileSilentTurns/<N>     N plain chat turns (0 or 200) waiting on the model; the
//                                          latency of a turn on a quick model (a deferred route:
//                                          its outside call, the conversation stored), the turns
//                                          open (open) and the memory each costs (kib_per_wait)
// The models and the clients are single-threaded and in this process, so the memory growth is
// the program's own (the waits' threads, their upstream connections, the requests).
//
//   scripts/build bench && build/bench/bench/morvat_bench --benchmark_filter=Silent
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_app.hpp"
#include "bench_support.hpp"
#include "core/files.hpp"
#include "core/json.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using morvat::Json;

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Reads what comes next into `got`; false on close or once `until` has passed.
bool read_more(int fd, std::string& got, Clock::time_point until) {
  pollfd p{fd, POLLIN, 0};
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char buf[8192];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  got.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Reads into `got` until it holds `needle`; false on close or after 30 s.
bool read_until(int fd, std::string& got, std::string_view needle) {
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (got.find(needle) == std::string::npos)
    if (!read_more(fd, got, until)) return false;
  return true;
}

// Reads one reply with a Content-Length body; false when it does not come whole within 30 s.
bool read_reply(int fd) {
  std::string got;
  if (!read_until(fd, got, "\r\n\r\n")) return false;
  const std::size_t head_end = got.find("\r\n\r\n") + 4;
  const std::size_t at = got.find("content-length: ");
  if (at == std::string::npos || at > head_end) return false;
  const std::size_t length = std::stoul(got.substr(at + 16));
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (got.size() < head_end + length)
    if (!read_more(fd, got, until)) return false;
  return got.size() == head_end + length;
}

// One thread playing a model. Silent: answers each connection's request with a stream head and
// one delta, then keeps the connection open and silent until the other side closes it. Quick:
// answers each request whole at once and closes the connection.
class Model {
 public:
  enum class Kind { Silent, Quick };
  explicit Model(Kind kind) : kind_(kind), listen_fd_(morvat::bench::listen_loopback(port_)), thread_([this] { run(); }) {}
  ~Model() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Requests answered so far.
  int answered() const { return answered_.load(); }

 private:
  // The request in `got` is whole: its head and the body its Content-Length announces.
  static bool whole(const std::string& got) {
    const std::size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = got.substr(0, end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t at = head.find("content-length:");
    const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
    return got.size() >= end + 4 + length;
  }

  void run() {
    const std::string delta = "data: {\"choices\":[{\"delta\":{\"content\":\"one\"}}]}\n\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", delta.size());
    const std::string silent = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
                               std::string(size) + delta + "\r\n";
    const std::string body = R"({"choices":[{"message":{"role":"assistant","content":"quick"}}]})";
    const std::string quick = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<std::string> heads;  // what each connection sent until its request was whole
    std::vector<bool> answered;
    char buf[8192];
    const auto drop = [&](std::size_t i) {
      ::close(fds_[i]);
      fds_.erase(fds_.begin() + static_cast<std::ptrdiff_t>(i));
      heads.erase(heads.begin() + static_cast<std::ptrdiff_t>(i));
      answered.erase(answered.begin() + static_cast<std::ptrdiff_t>(i));
    };
    while (!stop_) {
      std::vector<pollfd> wanted{{listen_fd_, POLLIN, 0}};
      for (int fd : fds_) wanted.push_back({fd, POLLIN, 0});
      if (::poll(wanted.data(), wanted.size(), 50) <= 0) continue;
      if (wanted[0].revents & POLLIN) {
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd >= 0) {
          fds_.push_back(fd);
          heads.emplace_back();
          answered.push_back(false);
        }
      }
      for (std::size_t i = fds_.size(); i-- > 0;) {
        if (i + 1 >= wanted.size() || !(wanted[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(fds_[i], buf, sizeof buf, 0);
        if (n <= 0) {  // the program ended the call
          drop(i);
          continue;
        }
        if (answered[i]) continue;  // the rest of a body: read and dropped
        heads[i].append(buf, static_cast<std::size_t>(n));
        if (!whole(heads[i])) continue;
        send_all(fds_[i], kind_ == Kind::Silent ? silent : quick);
        ++answered_;
        if (kind_ == Kind::Quick) {
          drop(i);
          continue;
        }
        answered[i] = true;
        heads[i].clear();
      }
    }
  }

  Kind kind_;
  std::uint16_t port_ = 0;
  int listen_fd_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

std::string request(int port, std::string_view method, std::string_view target, const std::string& body = {}) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(port) + "\r\nx-user-id: bench\r\n";
  if (!body.empty()) out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

// Sends `asked` on the kept connection `fd` once per iteration and reads its answer; the p50_ms
// and p99_ms counters are the round trips.
void time_requests(benchmark::State& state, int fd, const std::string& asked) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    send_all(fd, asked);
    if (!read_reply(fd)) {
      state.SkipWithError("a timed request got no answer");
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  state.counters["p50_ms"] = morvat::bench::percentile(ms, 0.5);
  state.counters["p99_ms"] = morvat::bench::percentile(ms, 0.99);
}

void Chat_ProvidersWhileSilentStreams(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const morvat::bench::Scratch scratch("silent_streams");
  Model model(Model::Kind::Silent);
  auto app = morvat::bench::start_app(scratch.path, {{"API_PROVIDER_SILENT_KEY", "k"}});
  morvat::files::write_atomic(scratch.path / "user" / "data" / "api_providers.json",
                              Json::array({{{"id", "silent"}, {"name", "Silent"}, {"base_url", model.url("/v1")}}}).dump());
  const int port = app->port();
  const std::string stream_request =
      request(port, "POST", "/api/chat/stream", Json{{"message", "hi"}, {"provider", "silent"}}.dump());

  // One stream opened and closed first, so the memory figure leaves out what the first one
  // starts once (the client's shared caches, the conversation folder).
  {
    const int fd = connect_loopback(port);
    std::string got;
    send_all(fd, stream_request);
    read_until(fd, got, "\"one\"");
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  const long before = morvat::bench::proc_status_kib("VmRSS");
  std::vector<int> open;
  int heads = 0;
  for (int i = 0; i < streams; ++i) {
    const int fd = connect_loopback(port);
    if (fd < 0) break;
    open.push_back(fd);
    std::string got;
    send_all(fd, stream_request);
    if (read_until(fd, got, "\"one\"") && got.starts_with("HTTP/1.1 200 OK")) ++heads;
  }
  const long after = morvat::bench::proc_status_kib("VmRSS");

  const int ask = connect_loopback(port);
  time_requests(state, ask, request(port, "GET", "/api/providers"));
  ::close(ask);
  for (int fd : open) ::close(fd);
  state.counters["heads"] = heads;
  if (streams > 0) state.counters["kib_per_stream"] = static_cast<double>(after - before) / streams;
}
BENCHMARK(Chat_ProvidersWhileSilentStreams)->Arg(0)->Arg(60)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();


// Plain chat turns (POST /api/chat) held open on the silent model (0 or 200) while a turn on a
// quick model is asked again and again: the latency of a deferred route with N outside waits
// open, and the resident memory each open wait costs.
void Chat_QuickTurnWhileSilentTurns(benchmark::State& state) {
  const int waits = static_cast<int>(state.range(0));
  const morvat::bench::Scratch scratch("silent_turns");
  Model silent(Model::Kind::Silent);
  Model quick(Model::Kind::Quick);
  auto app = morvat::bench::start_app(scratch.path, {{"API_PROVIDER_SILENT_KEY", "k"}, {"API_PROVIDER_QUICK_KEY", "k"}});
  morvat::files::write_atomic(scratch.path / "user" / "data" / "api_providers.json",
                              Json::array({{{"id", "silent"}, {"name", "Silent"}, {"base_url", silent.url("/v1")}},
                                           {{"id", "quick"}, {"name", "Quick"}, {"base_url", quick.url("/v1")}}})
                                  .dump());
  const int port = app->port();
  const std::string silent_turn = request(port, "POST", "/api/chat", Json{{"message", "hi"}, {"provider", "silent"}}.dump());
  const std::string quick_turn = request(port, "POST", "/api/chat", Json{{"message", "hi"}, {"provider", "quick"}}.dump());
  const auto wait_answered = [&](int n) {
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (silent.answered() < n && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return silent.answered() >= n;
  };

  // One turn of each first, so the memory figure leaves out what the first ones start once.
  const int ask = connect_loopback(port);
  send_all(ask, quick_turn);
  read_reply(ask);
  std::vector<int> open{connect_loopback(port)};
  send_all(open.back(), silent_turn);
  wait_answered(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const long before = morvat::bench::proc_status_kib("VmRSS");
  for (int i = 0; i < waits; ++i) {
    const int fd = connect_loopback(port);
    if (fd < 0) break;
    open.push_back(fd);
    send_all(fd, silent_turn);
  }
  if (!wait_answered(waits + 1)) state.SkipWithError("the silent turns did not all reach the model");
  const long after = morvat::bench::proc_status_kib("VmRSS");

  time_requests(state, ask, quick_turn);
  ::close(ask);
  for (int fd : open) ::close(fd);
  state.counters["open"] = silent.answered() - 1;
  if (waits > 0) state.counters["kib_per_wait"] = static_cast<double>(after - before) / waits;
}
BENCHMARK(Chat_QuickTurnWhileSilentTurns)->Arg(0)->Arg(200)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
