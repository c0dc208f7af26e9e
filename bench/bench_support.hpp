#pragma once
// What the benchmarks share: a scratch folder, this process's memory figures from /proc, a
// listening socket on 127.0.0.1 and a picture busy enough that neither PNG nor any filter gets it
// for free.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/ids.hpp"
#include "media/image.hpp"

namespace morvat::bench {

// A fresh folder under the temporary folder, removed with everything in it at the end.
struct Scratch {
  std::filesystem::path path;
  explicit Scratch(std::string_view prefix)
      : path(std::filesystem::temp_directory_path() / (std::string(prefix) + "_" + ids::random_hex(6))) {
    std::filesystem::create_directories(path);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

// The p-quantile (0..1) of a sample by nearest rank; 0 for an empty sample.
inline double percentile(std::vector<double> sample, double p) {
  if (sample.empty()) return 0;
  std::sort(sample.begin(), sample.end());
  return sample[std::min(sample.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sample.size())))];
}

// A figure of /proc/self/status in KiB, by name without the colon: "VmHWM" (peak resident
// memory since the last reset_peak_rss) or "VmRSS" (now); -1 when the field is missing.
inline long proc_status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// Starts a new peak for "VmHWM".
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Samples "VmRSS" every 20 ms from construction until growth_kib(), which gives the highest
// sample over the first one.
class RssWatch {
 public:
  RssWatch() : before_(proc_status_kib("VmRSS")), peak_(before_), thread_([this] {
    while (!done_) {
      peak_ = std::max(peak_.load(), proc_status_kib("VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }) {}
  ~RssWatch() { stop(); }
  RssWatch(const RssWatch&) = delete;
  RssWatch& operator=(const RssWatch&) = delete;
  long growth_kib() {
    stop();
    return peak_ - before_;
  }

 private:
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long before_;
  std::atomic<long> peak_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A listening TCP socket on 127.0.0.1 with an ephemeral port (stored in `port`); a failure ends
// the benchmark process.
inline int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 512) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listening on 127.0.0.1");
    std::exit(1);
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Colour ramps crossed by a checker: structure everywhere.
inline media::Image busy_picture(int width, int height) {
  media::Image image = media::make_image("RGB", width, height);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* p = &image.pixels[static_cast<std::size_t>(y) * width * 3];
    for (int x = 0; x < width; ++x, p += 3) {
      const int checker = ((x / 16 + y / 16) % 2) * 50;
      p[0] = static_cast<std::uint8_t>((x * 3 + checker) & 0xff);
      p[1] = static_cast<std::uint8_t>((y * 5 + checker) & 0xff);
      p[2] = static_cast<std::uint8_t>(((x ^ y) + checker) & 0xff);
    }
  }
  return image;
}

}  // namespace morvat::bench
