#pragma once
// The WebSocket route kind: one open socket as other code sees it, and the route's callbacks.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/request.hpp"

namespace morvat::http {

// One open socket. Safe to use from any thread: writes are handed to the server's I/O thread.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Queues one text message. False when the socket is closed; when the queue is full the
  // socket is dropped (a client that does not read must not grow memory) and false returned.
  virtual bool send(std::string text) = 0;
  // Closes the socket (normal closure). on_close follows.
  virtual void close() = 0;
  virtual bool is_open() const = 0;
  // A number unique among the sockets of one server.
  virtual std::uint64_t id() const = 0;
  // The handshake request: path, query (e.g. client_id), headers, peer. Its body is empty.
  virtual const Request& request() const = 0;
};

using WebSocketPtr = std::shared_ptr<WebSocket>;

struct WebSocketHandlers {
  // All three run on the I/O thread and must not block.
  std::function<void(const WebSocketPtr&)> on_open;
  std::function<void(const WebSocketPtr&, std::string text)> on_message;
  std::function<void(const WebSocketPtr&)> on_close;
  // Messages (and answers to pings) waiting to be written; one more drops the socket.
  std::size_t max_queue = 256;
  // A write that takes longer drops the socket.
  std::chrono::milliseconds write_timeout{10000};
  // Largest incoming message; a larger one closes the socket.
  std::size_t max_message = 1 << 20;
};

}  // namespace morvat::http
