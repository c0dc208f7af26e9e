/*
 * Opens listening sockets and probes IPv4 endpoints. tcp_accepts and http_status turn their
 * timeout into one steady-clock deadline that connecting and the later waits share, so a slow step
 * leaves less for the next. A failed probe travels as ProbeError: tcp_accepts answers false,
 * outbound_ipv4 falls back to loopback, http_status passes it on; listen_tcp throws
 * std::system_error instead. Host names are not resolved anywhere, only address literals are read.
 */
#include "platform/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

namespace morvat::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Owns one descriptor and closes it on each way out, including a throw. It is not copyable, since
// two owners would close the same number twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    // With -1 here the destructor closes nothing, and the caller must close the returned
    // descriptor.
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// host:port as a socket address; nullopt when host is no IPv4 literal.
std::optional<sockaddr_in> parse_ipv4(std::string_view host, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // inet_pton needs a NUL-terminated string, which a string_view does not promise, hence the copy.
  // "localhost" gives nullopt.
  if (::inet_pton(AF_INET, std::string(host).c_str(), &addr.sin_addr) != 1) return std::nullopt;
  return addr;
}

sockaddr_in ipv4_address(std::string_view host, std::uint16_t port) {
  const auto addr = parse_ipv4(host, port);
  if (!addr) throw ProbeError("not an IPv4 address: " + std::string(host));
  return *addr;
}

int remaining_ms(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  // A passed deadline must give 0 (look once, do not wait), because poll takes a negative timeout
  // as waiting forever.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on fd until the deadline; false on time-out.
bool wait_for(int fd, short events, SteadyClock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    // The time left is computed anew on each turn, so repeated signals cannot stretch the wait
    // past the deadline.
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    // An error or hang-up on the socket also ends the wait with true; the caller's next socket
    // call brings out the actual error.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// A non-blocking TCP connection to host:port, established before the deadline, else throws.
int connect_before(std::string_view host, std::uint16_t port, SteadyClock::time_point deadline) {
  const sockaddr_in addr = ipv4_address(host, port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw ProbeError(std::string("socket: ") + std::strerror(errno));
  Socket guard(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) throw ProbeError(std::string("connect: ") + std::strerror(errno));
    if (!wait_for(fd, POLLOUT, deadline)) throw ProbeError("connect: timed out");
    // Writable means only that the attempt has ended, not that it succeeded. SO_ERROR holds the
    // outcome, for example ECONNREFUSED on a closed port.
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    if (error != 0) throw ProbeError(std::string("connect: ") + std::strerror(error));
  }
  return guard.release();
}

}  // namespace

std::optional<std::array<unsigned char, 4>> ipv4_carried_by(const std::array<unsigned char, 16>& v6) {
  for (int i = 0; i < 8; ++i) {
    if (v6[i] != 0) return std::nullopt;
  }
  const bool mapped = v6[8] == 0 && v6[9] == 0 && v6[10] == 0xff && v6[11] == 0xff;
  const bool translated = v6[8] == 0xff && v6[9] == 0xff && v6[10] == 0 && v6[11] == 0;
  if (!mapped && !translated) return std::nullopt;
  return std::array<unsigned char, 4>{v6[12], v6[13], v6[14], v6[15]};
}

std::optional<std::array<unsigned char, 4>> ipv4_of_literal(std::string_view literal) {
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') literal = literal.substr(1, literal.size() - 2);
  const std::string text(literal);
  std::array<unsigned char, 4> v4{};
  if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return v4;
  std::array<unsigned char, 16> v6{};
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return ipv4_carried_by(v6);
  return std::nullopt;
}

int listen_tcp(std::string_view ipv4_host, std::uint16_t port) {
  const auto parsed = parse_ipv4(ipv4_host, port);
  if (!parsed) {
    throw std::system_error(EINVAL, std::generic_category(), "not an IPv4 address: " + std::string(ipv4_host));
  }
  const sockaddr_in addr = *parsed;
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) throw std::system_error(errno, std::generic_category(), "socket");
  const int one = 1;
  // Must come before bind to have effect: it lets a restarted server take the port while old
  // connections linger in TIME_WAIT.
  if (::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    throw std::system_error(errno, std::generic_category(), "setsockopt");
  }
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::system_error(errno, std::generic_category(), "bind");
  }
  if (::listen(s.get(), SOMAXCONN) != 0) throw std::system_error(errno, std::generic_category(), "listen");
  return s.release();
}

bool tcp_accepts(std::string_view ipv4_host, std::uint16_t port,
                 std::chrono::milliseconds timeout) {
  try {
    ::close(connect_before(ipv4_host, port, SteadyClock::now() + timeout));
    return true;
  } catch (const ProbeError&) {
    return false;
  }
}

std::string outbound_ipv4(std::string_view probe_ipv4) {
  try {
    const sockaddr_in target = ipv4_address(probe_ipv4, 80);
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return "127.0.0.1";
    // Connecting a UDP socket sends nothing: it only makes the system pick the route.
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
      return "127.0.0.1";
    }
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // After the connect the socket's own address is the one the system chose for the route.
    if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return "127.0.0.1";
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return "127.0.0.1";
    return text;
  } catch (const ProbeError&) {
    return "127.0.0.1";
  }
}

int http_status(std::string_view ipv4_host, std::uint16_t port, std::string_view path,
                std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  Socket s(connect_before(ipv4_host, port, deadline));

  std::string request = "GET ";
  request.append(path);
  request += " HTTP/1.1\r\nHost: ";
  request.append(ipv4_host);
  request += ":" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    if (!wait_for(s.get(), POLLOUT, deadline)) throw ProbeError("write: timed out");
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which would by default end the process. A short send is normal; the loop goes on from
    // `sent`.
    const ssize_t n = ::send(s.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      throw ProbeError(std::string("write: ") + std::strerror(errno));
    }
    sent += static_cast<std::size_t>(n);
  }

  // Only the status line matters: "HTTP/1.x NNN ...".
  std::string head;
  // The whole of `head` is searched each time, as the line end may be split between two reads. The
  // size limit stops a peer that never sends one.
  while (head.find("\r\n") == std::string::npos && head.size() < 1024) {
    if (!wait_for(s.get(), POLLIN, deadline)) throw ProbeError("read: timed out");
    char buf[512];
    const ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      throw ProbeError(std::string("read: ") + std::strerror(errno));
    }
    head.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the space is at index 8 and the digits at 9 to 11, so 12 characters are
  // the least that can hold a status. A connection closed before the line end fails here too.
  if (line_end == std::string::npos || !line.starts_with("HTTP/1.") || line.size() < 12 ||
      line[8] != ' ') {
    throw ProbeError("no HTTP status line in the answer");
  }
  int status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') throw ProbeError("no HTTP status in the answer");
    // Builds the number digit by digit: "404" goes 4, 40, 404.
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

}  // namespace morvat::platform
