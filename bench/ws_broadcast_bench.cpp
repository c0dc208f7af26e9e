// Live-update fan-out: 200 WebSocket clients on /ws/stats and one more that never reads, 1,000
// broadcasts of a 2 KB message handed over from a worker thread at a fixed interval (the
// benchmark argument, in microseconds). Reports the delivery time from hand-off to arrival
// (p50, p99, max), the messages delivered, the sockets still open at the end (201: nobody was
// dropped, 200: the silent client was) and the resident memory of the process (server and
// clients together).
//   build/bench/bench/morvat_bench --benchmark_filter=WsBroadcast
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/shared_state.hpp"
#include "diagnostics/live_updates.hpp"
#include "diagnostics/startup.hpp"
#include "http/server.hpp"

#include "bench_support.hpp"

namespace {

using namespace morvat;
using Clock = std::chrono::steady_clock;

// Counts the clients that read. The silent one comes on top, which is why the online count waited
// for is 201.
constexpr int kClients = 200;
// Multiplied by the reading clients this gives 200,000 expected deliveries.
constexpr int kBroadcasts = 1000;
constexpr std::size_t kPadding = 2000;  // about 2 KB per message with its envelope
// A blocking connect and handshake; the socket is left non-blocking afterwards.
int open_socket(std::uint16_t port, int receive_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Has to be set before connecting, because TCP settles its window scaling in the handshake. Zero
  // keeps the system's default.
  if (receive_buffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // The descriptor number makes the client_id unique among the sockets open at the same time.
  const std::string request =
      "GET /ws/stats?client_id=c" + std::to_string(fd) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
      std::to_string(port) +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  // The reply is read byte by byte so that it stops exactly at the blank line; a larger read could
  // swallow the first WebSocket frames, which read_all needs.
  char c;
  while (reply.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) reply += c;
  if (reply.rfind("HTTP/1.1 101", 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The thread in read_all is the one that fills buffer, so it needs no lock. The main thread polls
// images and settled, so those two are atomic.
struct Reader {
  int fd = -1;
  std::string buffer;
  std::atomic<int> images{0};
  std::atomic<bool> settled{false};  // has seen the count that includes every client
};

// Reads server frames (unmasked) of every reader, noting when each image arrived.
void read_all(std::deque<Reader>& readers, const std::vector<std::atomic<std::int64_t>>& sent_at,
              std::vector<std::int64_t>& latencies_ns, std::atomic<bool>& stop) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < readers.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    // Holds the index in readers, by which an event finds its connection again.
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, readers[i].fd, &ev);
  }
  std::vector<epoll_event> events(64);
  char chunk[65536];
  // Matches the JSON text as sent, including the space after the colon; a compact dump would not
  // be recognised.
  const std::string key = "\"seq\": ";
  const std::string all_online = "\"online_count\": " + std::to_string(kClients + 1);
  while (!stop.load()) {
    // The 50 ms limit lets the loop notice stop even when nothing arrives.
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
    for (int e = 0; e < n; ++e) {
      Reader& r = readers[events[e].data.u64];
      // The flag keeps this one read from blocking, whatever the mode of the socket.
      const ssize_t got = ::recv(r.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      // Zero means the server closed the connection. The descriptor must leave the epoll set, or
      // it would be reported as readable again on every pass. It is closed later by
      // BM_WsBroadcast.
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, r.fd, nullptr);  // dropped by the server
        continue;
      }
      if (got < 0) continue;
      // TCP keeps no frame borders: one read may bring half a frame or several. The loop below
      // takes out the whole ones and leaves the rest for the next read.
      r.buffer.append(chunk, static_cast<std::size_t>(got));
      for (;;) {
        if (r.buffer.size() < 2) break;
        // Up to 125 this is the length itself; 126 says that two length bytes follow, 127 that
        // eight do, high byte first. A payload of 2,100 bytes comes as 126, 8, 52, and 8 * 256 +
        // 52 is 2,100.
        std::size_t len = static_cast<unsigned char>(r.buffer[1]) & 0x7F;
        std::size_t pos = 2;
        if (len == 126) {
          if (r.buffer.size() < 4) break;
          len = (static_cast<unsigned char>(r.buffer[2]) << 8) | static_cast<unsigned char>(r.buffer[3]);
          pos = 4;
        } else if (len == 127) {
          if (r.buffer.size() < 10) break;
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(r.buffer[2 + i]);
          pos = 10;
        }
        if (r.buffer.size() < pos + len) break;
        const std::string_view payload(r.buffer.data() + pos, len);
        if (const auto at = payload.find(key); at != std::string_view::npos) {
          // Eight characters are enough for any number below 1,000, and stoi stops at the first
          // character that is not a digit.
          const int seq = std::stoi(std::string(payload.substr(at + key.size(), 8)));
          const auto now = Clock::now().time_since_epoch().count();
          // The sender stores the time before it hands the message over, so the slot is filled by
          // the time the message arrives.
          latencies_ns.push_back(now - sent_at[static_cast<std::size_t>(seq)].load());
          ++r.images;
        } else if (payload.find(all_online) != std::string_view::npos) {
          r.settled = true;
        }
        // payload is a view into this buffer, so the frame may be removed only after its last use.
        r.buffer.erase(0, pos + len);
      }
    }
    // Ends early once every reader has every image. If one was dropped this never holds, and the
    // loop runs until stop is set.
    bool all = true;
    for (const Reader& r : readers) all = all && r.images == kBroadcasts;
    if (all) break;
  }
  ::close(ep);
}

// Each iteration builds its own hub, server and clients. The hub is declared before the server and
// so outlives it.
void BM_WsBroadcast(benchmark::State& state) {
  for (auto _ : state) {
    std::atomic<int> error_lines{0};
    // Counts just the log lines that begin with Broadcast; others are ignored.
    diagnostics::ConnectionManager hub([&](std::string_view line) {
      if (line.rfind("Broadcast", 0) == 0) ++error_lines;
    });
    http::Router router;
    router.websocket("/ws/stats", diagnostics::websocket_endpoint(hub));
    http::ServerConfig config;
    config.address = "127.0.0.1";
    config.pool_threads = 4;
    EventLoopHandle loop;
    http::Server server(std::move(router), config);
    diagnostics::install_startup_hook(server, loop, {}, [](std::string_view) {});
    server.start();

    // Taken with the server running but no client connected, so the delta covers the connections
    // and the message traffic.
    const long rss_before = bench::proc_status_kib("VmRSS");
    std::deque<Reader> readers;  // stays in place: the reader thread holds references
    for (int i = 0; i < kClients; ++i) readers.emplace_back().fd = open_socket(server.port(), 0);
    // Connected last, so the count of 201 goes out when all the readers are already there. Its
    // small receive buffer fills soon, and what it does not read then piles up on the server's
    // side.
    const int silent = open_socket(server.port(), 4096);

    std::vector<std::atomic<std::int64_t>> sent_at(kBroadcasts);
    std::vector<std::int64_t> latencies;
    // Room for all 200,000 values, so the vector does not reallocate while deliveries are being
    // timed.
    latencies.reserve(static_cast<std::size_t>(kClients) * kBroadcasts);
    std::atomic<bool> stop{false};
    std::thread reader([&] { read_all(readers, sent_at, latencies, stop); });
    // Every connect sends the new count to every open socket: wait until that storm has been
    // delivered (each reader has seen the final count) before the clock starts.
    auto wait_for = [&](auto done) {
      // The limit keeps a dropped client from hanging the run; the shortfall then shows as
      // delivered below expected.
      const auto deadline = Clock::now() + std::chrono::seconds(30);
      while (!done() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    wait_for([&] {
      return std::all_of(readers.begin(), readers.end(), [](const Reader& r) { return r.settled.load(); });
    });

    const std::string padding(kPadding, 'x');
    const std::chrono::microseconds interval(state.range(0));
    auto next = Clock::now();
    for (int seq = 0; seq < kBroadcasts; ++seq) {
      // Counts from the planned time, not from the present, so one late wake-up does not shift the
      // later ones. At 10,000 microseconds the sending takes about 10 s.
      next += interval;
      std::this_thread::sleep_until(next);
      // Stored before the hand-off, so the latency includes the wait for the event loop.
      sent_at[static_cast<std::size_t>(seq)] = Clock::now().time_since_epoch().count();
      Json data = {{"seq", seq}, {"url", "/output/result_" + std::to_string(seq) + ".png"},
                   {"pad", padding}};
      // The message moves into the task, which may run after this round of the loop has ended.
      diagnostics::hand_off(loop, hub, [data = std::move(data)](diagnostics::ConnectionManager& m) {
        m.broadcast_new_image(data);
      });
    }
    wait_for([&] {
      return std::all_of(readers.begin(), readers.end(),
                         [](const Reader& r) { return r.images.load() == kBroadcasts; });
    });
    // The reader must be joined before latencies is sorted, as nothing else guards the vector.
    stop = true;
    reader.join();

    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) {
      if (latencies.empty()) return 0.0;
      // With 200,000 samples p99 takes index 197,999 of the sorted values. Dividing by 1,000 turns
      // nanoseconds into microseconds.
      return latencies[static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1))] / 1000.0;
    };
    long delivered = 0;
    for (const Reader& r : readers) delivered += r.images;
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["max_us"] = pct(1.0);
    state.counters["delivered"] = static_cast<double>(delivered);
    state.counters["expected"] = static_cast<double>(kClients) * kBroadcasts;
    state.counters["rss_delta_MiB"] = static_cast<double>(bench::proc_status_kib("VmRSS") - rss_before) / 1024.0;
    // The peak is not reset here, so it can include earlier runs in the same process.
    state.counters["rss_peak_MiB"] = static_cast<double>(bench::proc_status_kib("VmHWM")) / 1024.0;
    // Has to be read before the sockets are closed below, or the count would fall with them.
    state.counters["open_at_end"] = static_cast<double>(hub.total());
    state.counters["error_lines"] = error_lines.load();

    for (const Reader& r : readers) ::close(r.fd);
    if (silent >= 0) ::close(silent);
    server.stop();
  }
}
// The intervals are 10, 5 and 1 ms. One iteration is a complete run of 1,000 broadcasts with its
// own counters.
BENCHMARK(BM_WsBroadcast)
    ->Arg(10000)
    ->Arg(5000)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
