#pragma once
// A tiny WebSocket client for API tests: handshake, masked text frames out, frames in.
#include <cstdint>
#include <optional>
#include <string>

#include "http_test_client.hpp"

namespace morvat::test {

struct WsFrame {
  int opcode = -1;        // 1 text, 8 close, 9 ping, 10 pong; -1 when nothing came
  std::string payload;
};

class WsClient {
 public:
  // Connects and sends the handshake for `target` with the extra headers.
  WsClient(std::uint16_t port, const std::string& target, const HeaderPairs& headers = {},
           const ClientOptions& options = {});
  // The handshake reply (101 when the upgrade was accepted).
  const HttpReply& handshake() const { return handshake_; }
  bool open() const { return handshake_.status == 101; }

  bool send_text(const std::string& text);
  bool send_frame(int opcode, const std::string& payload, bool fin = true);
  // Reads the next frame (nullopt-like opcode -1 on close of the socket or time-out).
  WsFrame read_frame();
  // Reads frames until a text frame arrives; its payload, or nullopt.
  std::optional<std::string> read_text();
  bool wait_closed() { return conn_.wait_closed(); }

 private:
  bool need(std::size_t n);
  HttpConnection conn_;
  HttpReply handshake_;
  std::string buf_;
};

}  // namespace morvat::test
