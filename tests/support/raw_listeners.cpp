#include "support/raw_listeners.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace morvat::test {

namespace {

// A TCP socket bound to 127.0.0.1 on an ephemeral port; returns the port.
int bind_loopback(int& fd) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("bind failed");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

std::string url_of(int port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace

ClosedPort::ClosedPort() { port_ = bind_loopback(fd_); }
ClosedPort::~ClosedPort() { ::close(fd_); }
std::string ClosedPort::url(const std::string& path) const { return url_of(port_, path); }

FullBacklogListener::FullBacklogListener() {
  port_ = bind_loopback(fd_);
  ::listen(fd_, 0);
  // Fill the accept queue; further SYNs are dropped, so a client's connect waits.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  for (int& filler : fillers_) {
    filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ::usleep(50'000);
}
FullBacklogListener::~FullBacklogListener() {
  for (int filler : fillers_) ::close(filler);
  ::close(fd_);
}
std::string FullBacklogListener::url(const std::string& path) const { return url_of(port_, path); }

namespace {

// Reads one request (head and a Content-Length body) from `c`; "" when the peer went away.
std::string read_request(int c) {
  std::string data;
  char buf[65536];
  for (int waited = 0; waited < 500;) {
    const std::size_t head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t length = 0;
      const std::size_t at = data.find("Content-Length:");
      const std::size_t at_lower = data.find("content-length:");
      const std::size_t found = at != std::string::npos ? at : at_lower;
      if (found != std::string::npos && found < head_end) length = std::strtoul(data.c_str() + found + 15, nullptr, 10);
      if (data.size() >= head_end + 4 + length) return data;
    }
    pollfd q{c, POLLIN, 0};
    if (::poll(&q, 1, 20) <= 0) {
      ++waited;
      continue;
    }
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

void send_all(int c, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(c, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

ScriptedServer::ScriptedServer(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {
  port_ = bind_loopback(fd_);
  ::listen(fd_, 16);
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      const std::string request = read_request(c);
      Step step;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        step = steps_.front();
        if (steps_.size() > 1) steps_.pop_front();
      }
      if (!step.hang_up) {
        send_all(c, "HTTP/1.1 " + std::to_string(step.status) + " Scripted\r\nContent-Type: " + step.content_type +
                        "\r\nContent-Length: " + std::to_string(step.body.size()) +
                        "\r\nConnection: close\r\n\r\n" + step.body);
      }
      ::shutdown(c, SHUT_WR);
      ::usleep(20'000);
      ::close(c);
    }
  });
}
ScriptedServer::~ScriptedServer() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}
std::string ScriptedServer::url(const std::string& path) const { return url_of(port_, path); }
std::vector<std::string> ScriptedServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}
std::string ScriptedServer::body(std::size_t i) const {
  const auto all = requests();
  if (i >= all.size()) return "";
  const std::size_t at = all[i].find("\r\n\r\n");
  return at == std::string::npos ? "" : all[i].substr(at + 4);
}

}  // namespace morvat::test
