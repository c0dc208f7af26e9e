// The media hand-off: a 1 GiB sparse video handed to a temporary host through
// POST /api/cloud-video/upload (throughput and the growth of this process's memory), and the
// APIMart payload of a 6000x4000 RGBA PNG over the upload limit (time and peak memory).
//
//   scripts/build bench && build/bench/bench/morvat_bench --benchmark_filter=Handoff
// Run one benchmark at a time for a meaningful peak (`peak_MiB` is the process's high-water mark).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "http/client.hpp"
#include "media/handoff_payloads.hpp"
#include "media/image.hpp"
#include "bench_app.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace morvat;

// A host that reads one upload (Content-Length or chunked), drops its bytes and answers a link.
class SinkHost {
 public:
  SinkHost() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so bind lets the kernel pick a free one and runs
    // never fight over a fixed port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    // Reads the kernel's choice back; the port is sent in network byte order, hence the ntohs
    // below.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, so the thread finds fd_ listening and port_ set. A client that connects before
    // the first accept waits in the listen queue.
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes the thread out of a blocked accept, which then fails and ends serve(). The
  // join has to come after it, or it would wait for a connection that never arrives.
  ~SinkHost() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::uint64_t received() const { return received_; }

 private:
  // Takes connections one after another on the single thread and leaves the loop only when accept
  // fails, as it does once the destructor has shut the socket down.
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[1 << 16];
      std::uint64_t body = 0;
      ssize_t n = 0;
      while (head.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0) head.append(buf, n);
      const auto end = head.find("\r\n\r\n");
      // The client closed or failed before the blank line that ends the headers: drop it and wait
      // for the next one, leaving received_ as it was.
      if (end == std::string::npos) {
        ::close(c);
        continue;
      }
      const std::string lowered = text::ascii_lower(head.substr(0, end));
      // A client that sent this header may hold its body back until the interim answer arrives, so
      // it goes out before any body is read.
      if (lowered.find("expect: 100-continue") != std::string::npos) {
        const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
        (void)!::write(c, cont, sizeof cont - 1);
      }
      std::uint64_t want = 0;
      // The name and its colon are 15 characters long, and stoull skips the space after them.
      if (const auto p = lowered.find("content-length:"); p != std::string::npos) want = std::stoull(lowered.substr(p + 15));
      // The reads that looked for the blank line may have taken body bytes too. With 1000 bytes
      // read and the blank line at 196, 1000 - 196 - 4 = 800 of them are body.
      body = head.size() - end - 4;
      while (body < want && (n = ::read(c, buf, sizeof buf)) > 0) body += static_cast<std::uint64_t>(n);
      // Stored before the answer is written, so a client that has its reply finds the final count.
      // It is atomic because the benchmark reads it from another thread.
      received_ = body;
      // The link is exactly the 22 bytes announced. The write below sends one byte less than
      // sizeof, which leaves out the terminating NUL.
      const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 22\r\nConnection: close\r\n\r\nhttps://host.example/1";
      (void)!::write(c, answer, sizeof answer - 1);
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<std::uint64_t> received_{0};
  std::thread thread_;
};

void Handoff_TempHost1GiB(benchmark::State& state) {
  bench::Scratch scratch("handoff_bench");
  // Declared before the app, so it is destroyed after it and the upload address stays served for
  // as long as the app runs.
  SinkHost host;
  auto app = bench::start_app(
      scratch.path,
      {{"LITTERBOX_UPLOAD_URL", "http://127.0.0.1:" + std::to_string(host.port()) + "/api.php"}});
  const fs::path big = app->locations().output_output_dir / "big.mp4";
  fs::create_directories(big.parent_path());
  { std::ofstream(big) << ""; }
  // Growing the empty file leaves a hole that reads as zeros, so the gigabyte costs next to no
  // disk space or set-up time.
  fs::resize_file(big, 1ull << 30);  // sparse

  const std::string origin = "http://127.0.0.1:" + std::to_string(app->port());
  http::Client client;
  double seconds = 0;
  long growth = 0;
  for (auto _ : state) {
    bench::RssWatch memory;
    auto options = http::RequestOptions::post_json(origin + "/api/cloud-video/upload",
                                                   Json{{"url", "/assets/output/big.mp4"}, {"service", "litterbox"}});
    options.header("Origin", origin);
    // The reply has to wait for the whole transfer to the host, so the read limit must cover a
    // slow gigabyte.
    options.timeouts.read = std::chrono::minutes(10);
    const auto start = std::chrono::steady_clock::now();
    const auto reply = client.request(options);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Read straight after the request, before the checks below can allocate anything.
    const long grown = memory.growth_kib();
    if (reply.status != 200) state.SkipWithError(("upload failed: " + reply.body).c_str());
    // Compares with "less than" because whatever the upload wraps around the file only adds to the
    // count.
    if (host.received() < (1ull << 30)) state.SkipWithError("the host did not get the whole file");
    growth = grown;
  }
  // Decimal megabytes: 2 seconds for 1,073,741,824 bytes gives about 537. The guard avoids
  // dividing by zero when no iteration ran.
  state.counters["MB_per_s"] = seconds > 0 ? static_cast<double>(1ull << 30) / seconds / 1e6 : 0;
  state.counters["rss_growth_MiB"] = static_cast<double>(growth) / 1024;
  app->stop();
}
BENCHMARK(Handoff_TempHost1GiB)->Unit(benchmark::kSecond)->Iterations(1);

void Handoff_ApimartPayloadOfLargePng(benchmark::State& state) {
  bench::Scratch scratch("handoff_bench");
  // A gradient with faint noise: too large as PNG, well within the limit as JPEG.
  media::Image image = media::make_image("RGBA", 6000, 4000);
  std::uint32_t x = 1;
  for (int row = 0; row < image.height; ++row) {
    for (int col = 0; col < image.width; ++col) {
      // Widening row first makes the whole index size_t arithmetic; the picture takes 6000 * 4000
      // * 4 = 96,000,000 bytes.
      std::uint8_t* px = &image.pixels[(static_cast<std::size_t>(row) * image.width + col) * 4];
      // A linear congruential step that wraps at 32 bits. The fixed start value gives the same
      // picture, and so the same PNG size, on every run.
      x = x * 1664525u + 1013904223u;
      // The top four bits vary best in such a generator. They give 0 to 15, so the noise runs from
      // -8 to 7.
      const int noise = static_cast<int>(x >> 28) - 8;
      // The clamp matters at the edges: column 5999 gives 254, and noise 7 would make 261, which
      // would wrap to 5 in a byte.
      px[0] = static_cast<std::uint8_t>(std::clamp(col * 255 / 6000 + noise, 0, 255));
      px[1] = static_cast<std::uint8_t>(std::clamp(row * 255 / 4000 + noise, 0, 255));
      px[2] = 128;
      // The right half is half transparent, so the alpha channel carries real data that a JPEG
      // cannot hold.
      px[3] = static_cast<std::uint8_t>(col < 3000 ? 255 : 128);
    }
  }
  const fs::path png = scratch.path / "large.png";
  files::write_atomic(png, media::encode_png(image));
  // Frees the 96 MB of pixels so that they do not add to the memory of the payload step. The
  // high-water mark never falls, so peak_MiB still includes what the set-up reached.
  image = {};
  const std::uintmax_t size = fs::file_size(png);
  // Without this check a PNG under the limit would leave the reduction to JPEG unmeasured. After
  // the error the loop below does not run.
  if (size <= media::kApimartUploadMaxBytes) state.SkipWithError("the PNG is not over the limit");
  std::size_t out = 0;
  for (auto _ : state) out = media::apimart_upload_file_payload(png).content.size();
  state.counters["png_MB"] = static_cast<double>(size) / 1e6;
  state.counters["jpeg_MB"] = static_cast<double>(out) / 1e6;
  state.counters["peak_MiB"] = static_cast<double>(bench::proc_status_kib("VmHWM")) / 1024;
}
BENCHMARK(Handoff_ApimartPayloadOfLargePng)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
