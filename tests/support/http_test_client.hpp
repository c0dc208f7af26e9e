#pragma once
// A small blocking HTTP/1.1 client on plain sockets for API tests: it can bind the client side
// to a chosen local address (127.0.0.2), send raw bytes, keep a connection open, and read
// replies with a content length, chunked framing, or up to the close.
//   auto r = morvat::test::http_get(port, "/api/x", {{"Origin", "http://evil"}});
//   EXPECT_EQ(r.status, 200);
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.hpp"

namespace morvat::test {

struct HttpReply {
  int status = 0;            // 0 when no status line arrived
  http::Headers headers;
  std::string body;          // de-chunked
  bool complete = false;     // the body arrived whole (false: cut short or never came)
};

// The "detail" text of a JSON error reply; "" when the body is no JSON or has none.
std::string detail_of(const HttpReply& reply);

struct ClientOptions {
  std::string bind_address;  // local address of the client socket ("" = any)
  int timeout_ms = 120000;   // a safety net against a hung test (sanitizer build, busy machine), not a measurement
};

// A TCP socket made elsewhere (in another network namespace) for a connection to take over.
struct MadeSocket {
  int fd = -1;
};

// One connection; closed when the object goes away.
class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port, const ClientOptions& options = {});
  // The same over `socket` (not connected yet; -1: no connection).
  HttpConnection(MadeSocket socket, std::uint16_t port, const ClientOptions& options = {});
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send_raw(std::string_view bytes);
  // Reads one reply. With `head` the reply carries no body whatever its headers say.
  HttpReply read_reply(bool head = false);
  // True when the server closed the connection (reads return EOF or a reset) within the timeout.
  bool wait_closed();
  // Raw bytes of a streamed body as they arrive: reads until `needle` has been seen.
  std::string read_until(std::string_view needle);
  // Bytes already buffered, else the next bytes from the socket ("" on close or time-out).
  std::string read_some();
  void close();

 private:
  bool fill();  // reads more bytes into buf_; false on EOF, error or timeout
  int fd_ = -1;
  int timeout_ms_;
  std::string buf_;
};

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// Builds the request text. A "Host: 127.0.0.1:<port>" header is added unless `headers` has a
// Host (an empty value means: send no Host header at all); Content-Length when there is a body.
std::string build_request(std::uint16_t port, std::string_view method, std::string_view target,
                          const HeaderPairs& headers = {}, std::string_view body = {});

// One request on a fresh connection.
HttpReply http_request(std::uint16_t port, std::string_view method, std::string_view target,
                       const HeaderPairs& headers = {}, std::string_view body = {},
                       const ClientOptions& options = {});
inline HttpReply http_get(std::uint16_t port, std::string_view target,
                          const HeaderPairs& headers = {}) {
  return http_request(port, "GET", target, headers);
}

}  // namespace morvat::test
