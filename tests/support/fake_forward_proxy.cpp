/*
 * Accepts connections on a loopback socket and gives each its own thread, which reads one request
 * head, records its first line and then either opens a tunnel or rewrites and forwards the
 * request. From then on bytes are relayed unchanged until one side closes. Loops that wait for a
 * connection or for data poll briefly and look at `stop_` again, which lets the destructor join
 * the threads. The recorded lines are shared between those threads and the test, under `mutex_`.
 */
#include "support/fake_forward_proxy.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace morvat::test {

namespace {

// Bounds how long a polling loop takes to notice `stop_`.
constexpr int kPollMs = 50;

// send() may take only part of the data, so the loop goes on with what is left. MSG_NOSIGNAL turns
// a closed peer into an error return instead of a SIGPIPE that would end the test process. Empty
// data counts as sent, which serve() relies on when no body bytes came with the head.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A connection to host:port as the proxy resolves it; -1 when none can be made.
int connect_to(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  // Frees the address list on every way out of the function.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, ::freeaddrinfo);
  // Tries the addresses in turn: "localhost" may give ::1 first while the host listens only on
  // 127.0.0.1.
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return fd;
    ::close(fd);
  }
  return -1;
}

// Splits "host:port" ("[v6]:port"); the port is `fallback` when none is written.
std::pair<std::string, std::string> host_and_port(std::string_view authority, std::string_view fallback) {
  std::string_view host = authority;
  std::string_view port = fallback;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    // For "[::1]:8080" the bracket closes at 4, so the host is the 3 characters from 1, "::1", and
    // the port starts at 6.
    host = authority.substr(1, close == std::string_view::npos ? authority.size() : close - 1);
    if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':') {
      port = authority.substr(close + 2);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  return {std::string(host), std::string(port)};
}

// Relays both ways until either side closes or `stop` is set.
void relay(int a, int b, const std::atomic<bool>& stop) {
  char buffer[65536];
  while (!stop) {
    pollfd both[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(both, 2, kPollMs) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up or error also sets revents; recv() then reports it and the relay ends.
      if (both[i].revents == 0) continue;
      const ssize_t n = ::recv(both[i].fd, buffer, sizeof buffer, 0);
      // The order matters: n is known to be positive before it is cast to a size. When one side
      // closes, both directions end.
      if (n <= 0 || !send_all(both[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(n)))) return;
    }
  }
}

}  // namespace

FakeForwardProxy::FakeForwardProxy() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
    throw std::runtime_error("bind or listen failed");
  }
  // The bind used port 0, which lets the system pick a free port; getsockname tells which one.
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses `fd_` at once.
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kPollMs) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mutex_);
      served_.emplace_back([this, c] {
        serve(c);
        ::close(c);
      });
    }
  });
}

FakeForwardProxy::~FakeForwardProxy() {
  // The order is needed: the accept thread must be gone before `served_` is walked, as it appends
  // to it, and the socket is closed once no thread polls it.
  stop_ = true;
  thread_.join();
  for (auto& t : served_) t.join();
  ::close(fd_);
}

std::string FakeForwardProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> FakeForwardProxy::request_lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> FakeForwardProxy::connects() const {
  std::vector<std::string> out;
  // Goes through request_lines(), which takes the lock and returns a copy; holding `mutex_` here
  // as well would deadlock.
  for (const std::string& line : request_lines()) {
    if (line.starts_with("CONNECT ")) out.push_back(line);
  }
  return out;
}

void FakeForwardProxy::serve(int client) {
  std::string head;
  char buffer[65536];
  std::size_t end = std::string::npos;
  // Reads until the blank line that ends the head, which may arrive in several pieces. When
  // `stop_` ends the loop, `end` is still npos and the check below gives up.
  while (!stop_ && (end = head.find("\r\n\r\n")) == std::string::npos) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    // Gives up on a head that has grown past 1 MiB (1 << 20 bytes) without a blank line.
    if (n <= 0 || head.size() > (1u << 20)) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  if (end == std::string::npos) return;
  const std::string rest = head.substr(end + 4);  // the start of a body, sent on as it came
  // Keeps the line break of the last header, so the header loop below finds one at the end of
  // every line. `rest` has to be taken before this cut.
  head.resize(end + 2);
  const std::string line = head.substr(0, head.find("\r\n"));
  {
    // Recorded before anything is answered, so a test that has its answer also finds the line.
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  const auto first_space = line.find(' ');
  const auto second_space = line.find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos) return;
  const std::string method = line.substr(0, first_space);
  const std::string target = line.substr(first_space + 1, second_space - first_space - 1);

  if (method == "CONNECT") {
    const auto [host, port] = host_and_port(target, "443");
    // For another port no connection is tried; a failed connection to port 443 gets the same 403.
    const int upstream = port == "443" ? connect_to(host, port) : -1;
    if (upstream < 0) {
      send_all(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    // The client may have sent its first tunnel bytes along with the head, so they go upstream
    // before the relay starts.
    if (send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") && send_all(upstream, rest)) {
      relay(client, upstream, stop_);
    }
    ::close(upstream);
    return;
  }
  constexpr std::string_view kHttp = "http://";
  if (!std::string_view(target).starts_with(kHttp)) {
    send_all(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  const std::string_view after = std::string_view(target).substr(kHttp.size());
  const auto slash = after.find('/');
  const auto [host, port] = host_and_port(after.substr(0, slash), "80");
  const std::string path = slash == std::string_view::npos ? "/" : std::string(after.substr(slash));
  const int upstream = connect_to(host, port);
  if (upstream < 0) {
    send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  // The request in origin form, its headers as sent but for the connection's own, one request
  // per connection.
  std::string out = method + " " + path + line.substr(second_space) + "\r\n";
  // Skips the request line and its line break.
  std::size_t at = line.size() + 2;
  while (at < head.size()) {
    const std::size_t eol = head.find("\r\n", at);
    const std::string header = head.substr(at, eol - at);
    at = eol + 2;
    const std::string name = header.substr(0, header.find(':'));
    bool own = false;
    for (const char* hop : {"proxy-connection", "connection", "keep-alive"}) {
      // The sizes are compared first, because std::equal gets no end for the second range. Only
      // the header's name is lowered, so the listed names must be lower case.
      own = own || (name.size() == std::string_view(hop).size() &&
                    std::equal(name.begin(), name.end(), hop, [](char a, char b) { return std::tolower(a) == b; }));
    }
    if (!own) out += header + "\r\n";
  }
  // Makes the host close after its answer, and that close is what ends the relay.
  out += "Connection: close\r\n\r\n";
  // `rest` holds only the body bytes that came with the head; the relay carries the others.
  if (send_all(upstream, out) && send_all(upstream, rest)) relay(client, upstream, stop_);
  ::close(upstream);
}

}  // namespace morvat::test
