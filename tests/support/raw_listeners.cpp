/*
 * Plays broken or scripted HTTP peers on loopback sockets. Each class binds an ephemeral port, and
 * the ones that answer run an accept loop on a thread of their own, which hands over connections
 * until a stop flag is set. Requests are parsed just far enough to find where each ends.
 * Destructors set the flag, join the threads and only then close the listening socket, so no
 * thread polls a descriptor that has been closed or reused.
 */
#include "support/raw_listeners.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>

namespace morvat::test {

namespace {

// A TCP socket bound to 127.0.0.1 on an ephemeral port; returns the port.
int bind_loopback(int& fd) {
  // The address leaves the port at 0, so the kernel picks a free one at bind; getsockname then
  // reads it back.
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

// Keeping the socket bound without listening holds the port, so no other listener can take it
// while the test expects a refusal.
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
    // Non-blocking, so that connects the full queue leaves unanswered don't hang the constructor.
    filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  // The queue is full once the first handshake is done (the rest stay unanswered).
  pollfd first{fillers_[0], POLLOUT, 0};
  ::poll(&first, 1, 30'000);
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
  // Only polls that bring nothing are counted: 500 of 20 ms allow about 10 s of silence in total.
  // After that, or when the peer closes early, whatever has arrived is returned, possibly a
  // partial request.
  for (int waited = 0; waited < 500;) {
    const std::size_t head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t length = 0;
      const std::size_t at = data.find("Content-Length:");
      const std::size_t at_lower = data.find("content-length:");
      const std::size_t found = at != std::string::npos ? at : at_lower;
      // A match past the head belongs to the body and is ignored. 15 is the length of
      // "Content-Length:", and strtoul skips the space after it.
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

// Listens on `fd` and hands each accepted connection to `serve`, on its own thread, until `stop`.
std::thread accept_loop(int fd, const std::atomic<bool>& stop, std::function<void(int)> serve) {
  ::listen(fd, 128);  // a crowd of clients may connect at once
  // The thread keeps a reference to `stop`, so the flag must outlive it. The 20 ms poll bounds how
  // long a stop goes unnoticed while idle. `serve` runs on this same thread, so a slow one delays
  // the next accept.
  return std::thread([fd, &stop, serve = std::move(serve)] {
    while (!stop.load()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) serve(c);
    }
  });
}

void send_all(int c, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(c, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

// Needs at least one step, since the handler reads the front without a check. Connections are
// served one after another on the accept thread, so steps are used in the order of acceptance; one
// that sends nothing still uses a step and records an empty request.
ScriptedServer::ScriptedServer(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {
  port_ = bind_loopback(fd_);
  thread_ = accept_loop(fd_, stop_, [this](int c) {
    const std::string request = read_request(c);
    Step step;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      step = steps_.front();
      // The last step is never removed, which makes it repeat.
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
  // Works on a copy taken under the lock, so the server may go on recording meanwhile.
  const auto all = requests();
  if (i >= all.size()) return "";
  const std::size_t at = all[i].find("\r\n\r\n");
  return at == std::string::npos ? "" : all[i].substr(at + 4);
}

KeptConnectionServer::KeptConnectionServer(Answer answer) : answer_(std::move(answer)) {
  port_ = bind_loopback(fd_);
  thread_ = accept_loop(fd_, stop_, [this](int c) {
    // Each connection gets a thread of its own, because it may stay open while others are
    // accepted. The lock covers the counter that connections() reads from the test's thread.
    std::lock_guard lock(mutex_);
    const int connection = ++connections_;
    served_.emplace_back([this, c, connection] { serve(c, connection); });
  });
}

KeptConnectionServer::~KeptConnectionServer() {
  stop_ = true;
  // The accept thread goes first: once it has ended, nothing can add to `served_` during the loop
  // below.
  thread_.join();
  for (std::thread& t : served_) t.join();
  ::close(fd_);
}

void KeptConnectionServer::serve(int c, int connection) {
  std::string data;
  char buf[65536];
  while (!stop_.load()) {
    const std::size_t head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::string head = data.substr(0, head_end);
      // Lowercases a copy to match header names in any case; `data` keeps the original method and
      // path.
      for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::size_t length = 0;
      if (const std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        // 17 skips the line break and "content-length:". The leading break ties the match to the
        // start of a header line, so "X-Content-Length:" doesn't count.
        length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
      }
      if (data.size() >= head_end + 4 + length) {
        Seen seen;
        const std::size_t method_end = data.find(' ');
        const std::size_t target_end = data.find(' ', method_end + 1);
        seen.method = data.substr(0, method_end);
        seen.path = data.substr(method_end + 1, target_end - method_end - 1);
        seen.path = seen.path.substr(0, seen.path.find('?'));
        seen.connection = connection;
        // Removes just this request. Bytes of a following one stay in `data`, and the `continue`
        // below looks at them before polling for more.
        data.erase(0, head_end + 4 + length);
        std::size_t index = 0;
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(seen);
          // Taken under the same lock as the push, so each request gets its own 1-based index
          // across connections.
          index = requests_.size();
        }
        // Called without the lock, so the callback may use requests() or connections(); several
        // connection threads may run it at once.
        const std::optional<std::string> body = answer_(seen, index);
        if (!body) break;  // dropped: no byte of answer
        send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body->size()) + "\r\n\r\n" + *body);
        continue;
      }
    }
    pollfd q{c, POLLIN, 0};
    if (::poll(&q, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(c);
}

std::string KeptConnectionServer::url(const std::string& path) const { return url_of(port_, path); }
std::vector<KeptConnectionServer::Seen> KeptConnectionServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}
int KeptConnectionServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

SilentStreamServer::SilentStreamServer(std::string piece, std::string content_type) {
  char size[24];
  // A chunk starts with its size in hex: a piece of 20 bytes gives "14". The closing zero-size
  // chunk is left out, so the client keeps waiting for more.
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  answer_ = "HTTP/1.1 200 OK\r\nContent-Type: " + content_type + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
            size + piece + "\r\n";
  port_ = bind_loopback(fd_);
  thread_ = accept_loop(fd_, stop_, [this](int c) {
    std::lock_guard lock(mutex_);
    served_.emplace_back([this, c] { serve(c); });
  });
}

SilentStreamServer::~SilentStreamServer() {
  stop_ = true;
  thread_.join();
  for (std::thread& t : served_) t.join();
  ::close(fd_);
}

void SilentStreamServer::serve(int c) {
  if (!read_request(c).empty()) {
    send_all(c, answer_);
    // Counted after the sending, so a test that sees the count rise knows the send has been tried.
    ++requests_;
    char buf[4096];
    while (!stop_.load()) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 20) <= 0) continue;
      // Further bytes are read and dropped. A close or a reset counts in `closed_`; leaving the
      // loop because of `stop_` doesn't.
      if (::recv(c, buf, sizeof buf, 0) <= 0) {
        ++closed_;
        break;
      }
    }
  }
  ::close(c);
}

std::string SilentStreamServer::url(const std::string& path) const { return url_of(port_, path); }

}  // namespace morvat::test
