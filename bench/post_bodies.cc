// Large-body load for bench/compare.sh: COUNT PUT requests with a JSON body of BYTES bytes (an
// array of zeros, which the route refuses with 422 after parsing it) to 127.0.0.1:PORT PATH,
// four at a time. Prints how many answers came back with which status.
//   post_bodies PORT PATH COUNT BYTES
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// One request on its own connection; the status code, or 0 when the exchange failed.
int put_once(int port, const std::string& path, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string req = "PUT " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                      "Content-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n";
    req += body;
    std::size_t sent = 0;
    while (sent < req.size()) {
      const ssize_t n = ::write(fd, req.data() + sent, req.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
    if (reply.size() >= 12) status = std::atoi(reply.c_str() + 9);
  }
  ::close(fd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: post_bodies PORT PATH COUNT BYTES\n", stderr);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string path = argv[2];
  const int count = std::atoi(argv[3]);
  const std::size_t bytes = std::strtoull(argv[4], nullptr, 10);
  std::string body = "[0";
  while (body.size() + 3 < bytes) body += ",0";
  body += "]";
  std::atomic<int> next{0};
  std::mutex mutex;
  std::map<int, int> statuses;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      while (next.fetch_add(1) < count) {
        const int s = put_once(port, path, body);
        std::lock_guard lock(mutex);
        ++statuses[s];
      }
    });
  for (auto& t : threads) t.join();
  std::printf("%d bodies of %zu bytes:", count, body.size());
  for (const auto& [s, n] : statuses) std::printf(" %d x %d", n, s);
  std::printf("\n");
  return 0;
}
