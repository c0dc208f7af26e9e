/*
 * Speaks HTTP/1.1 over a plain loopback socket, so tests control the bytes sent and can watch a
 * reply arrive in pieces. fill() is where received bytes enter `buf_`; the readers take from its
 * front only what they use, so the start of a following reply stays for the next read.
 * http_request() ties the steps together for one exchange: connect, build_request(), send_raw(),
 * read_reply(), close.
 */
#include "http_test_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <stdexcept>

#include "core/json.hpp"

#include "core/text.hpp"

namespace morvat::test {

namespace {
int connect_to(std::uint16_t port, const std::string& bind_address, int fd = -1) {
  if (fd < 0) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!bind_address.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, bind_address.c_str(), &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
}  // namespace

HttpConnection::HttpConnection(std::uint16_t port, const ClientOptions& options)
    : fd_(connect_to(port, options.bind_address)), timeout_ms_(options.timeout_ms) {}

// A failed socket has to stay -1 here, because connect_to() would take a negative descriptor as a
// request to make a new one.
HttpConnection::HttpConnection(MadeSocket socket, std::uint16_t port, const ClientOptions& options)
    : fd_(socket.fd < 0 ? -1 : connect_to(port, options.bind_address, socket.fd)), timeout_ms_(options.timeout_ms) {}

HttpConnection::~HttpConnection() { close(); }

// Resetting `fd_` lets the destructor run after an explicit close without closing a descriptor
// number that may have been reused.
void HttpConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
// peer into false instead of a SIGPIPE that would end the test process.
bool HttpConnection::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// False covers a time-out, the peer's close and an error alike. The time-out applies to each wait,
// so a reply that trickles in can take longer in all.
bool HttpConnection::fill() {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms_) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

// Discards what still arrives until the peer closes or resets the connection. False means that
// nothing came within one time-out.
bool HttpConnection::wait_closed() {
  for (;;) {
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms_) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return true;
  }
}

// Returns the text up to and including `needle`. If it never comes, whatever has arrived is
// returned, so a caller has to check for the needle itself.
std::string HttpConnection::read_until(std::string_view needle) {
  while (buf_.find(needle) == std::string::npos)
    if (!fill()) break;
  auto pos = buf_.find(needle);
  std::size_t end = pos == std::string::npos ? buf_.size() : pos + needle.size();
  std::string out = buf_.substr(0, end);
  buf_.erase(0, end);
  return out;
}

std::string HttpConnection::read_some() {
  if (buf_.empty()) fill();
  std::string out = std::move(buf_);
  buf_.clear();
  return out;
}

// Reads one reply, leaving `complete` unset when it breaks off in the headers, a chunk or a
// counted body. `head` is needed because a reply to HEAD may state a length but carries no body.
// An interim 1xx reply is returned on its own; the next call reads the one after it.
HttpReply HttpConnection::read_reply(bool head) {
  HttpReply reply;
  std::size_t header_end;
  while ((header_end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return reply;
  std::string head_text = buf_.substr(0, header_end);
  buf_.erase(0, header_end + 4);
  auto lines = text::split(head_text, "\r\n");
  if (lines.empty()) return reply;
  auto sp = lines[0].find(' ');
  if (sp == std::string::npos) return reply;
  reply.status = std::atoi(lines[0].c_str() + sp + 1);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    reply.headers.add(lines[i].substr(0, colon), std::string(text::trim(lines[i].substr(colon + 1))));
  }
  const bool no_body = head || reply.status < 200 || reply.status == 204 || reply.status == 304;
  if (no_body) {
    reply.complete = true;
    return reply;
  }
  if (text::ascii_lower(reply.headers.get("transfer-encoding")).find("chunked") != std::string::npos) {
    for (;;) {
      std::size_t line_end;
      while ((line_end = buf_.find("\r\n")) == std::string::npos)
        if (!fill()) return reply;
      // The size is hexadecimal, and parsing stops at a ';' before any extension. For "1a" the
      // size is 26 and `line_end` 2, so 2 + 2 + 26 + 2 = 32 bytes must be buffered, both line ends
      // included.
      std::size_t size = std::strtoull(buf_.substr(0, line_end).c_str(), nullptr, 16);
      while (buf_.size() < line_end + 2 + size + 2)
        if (!fill()) return reply;
      reply.body.append(buf_, line_end + 2, size);
      buf_.erase(0, line_end + 2 + size + 2);
      if (size == 0) {
        reply.complete = true;
        return reply;
      }
    }
  }
  if (const auto* cl = reply.headers.find("content-length")) {
    std::size_t n = std::strtoull(cl->c_str(), nullptr, 10);
    while (buf_.size() < n)
      if (!fill()) {
        // A body cut short is still handed over, so a test can look at what came before the break.
        reply.body = buf_;
        buf_.clear();
        return reply;
      }
    reply.body = buf_.substr(0, n);
    buf_.erase(0, n);
    reply.complete = true;
    return reply;
  }
  // With neither chunks nor a length, the body runs to the end of the connection, so read until
  // fill() gives up.
  while (fill()) {
  }
  reply.body = std::move(buf_);
  buf_.clear();
  reply.complete = true;
  return reply;
}

std::string build_request(std::uint16_t port, std::string_view method, std::string_view target,
                          const HeaderPairs& headers, std::string_view body) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool has_host = false, has_length = false;
  for (const auto& [k, v] : headers) {
    if (text::iequals_ascii(k, "host")) {
      has_host = true;
      // An empty Host value sends no Host line at all, and the default is not added either.
      if (v.empty()) continue;
    }
    if (text::iequals_ascii(k, "content-length") || text::iequals_ascii(k, "transfer-encoding"))
      has_length = true;
    out += k + ": " + v + "\r\n";
  }
  if (!has_host) out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // A length or transfer encoding given by the caller is sent as it is, even if it does not fit
  // the body. POST, PUT and PATCH state a length of 0 for an empty body.
  if (!has_length && (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH"))
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out.append(body);
  return out;
}

HttpReply http_request(std::uint16_t port, std::string_view method, std::string_view target,
                       const HeaderPairs& headers, std::string_view body,
                       const ClientOptions& options) {
  HttpConnection conn(port, options);
  if (!conn.connected()) throw std::runtime_error("cannot connect to the test server");
  // The result is not checked, since a server may answer and close before it has taken the whole
  // body; the reply is read either way.
  conn.send_raw(build_request(port, method, target, headers, body));
  return conn.read_reply(method == "HEAD");
}

// Gives "" when the body is not JSON, is not an object or has no "detail", so a test can compare
// the result without checks of its own.
std::string detail_of(const HttpReply& reply) {
  try {
    const Json body = json::parse(reply.body);
    return body.is_object() ? body.value("detail", "") : "";
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace morvat::test
