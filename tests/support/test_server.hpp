#pragma once
// An HTTP server on an ephemeral loopback port, started in-process for one test.
//   http::Router r;
//   r.get("/ping", [](http::Request&) { return http::Response::json({{"ok", true}}); });
//   morvat::test::TestServer server(std::move(r));
//   auto reply = morvat::test::http_get(server.port(), "/ping");
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/server.hpp"

namespace morvat::test {

// Listens on 127.0.0.1 with an ephemeral port and the usual limits.
http::ServerConfig test_server_config();

class TestServer {
 public:
  // `configure` runs before start (exception handlers, formatter, start-up hook).
  explicit TestServer(http::Router router, http::ServerConfig config = test_server_config(),
                      const std::function<void(http::Server&)>& configure = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  http::Server& server() { return *server_; }
  std::uint16_t port() const { return server_->port(); }
  // "127.0.0.1:<port>", the Host header a same-machine client sends.
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  std::string origin() const { return "http://" + host(); }

 private:
  std::unique_ptr<http::Server> server_;
};

}  // namespace morvat::test
