#pragma once
// The live-update hub behind the WebSocket /ws/stats: every open page of the front end keeps one
// socket, and features tell the hub when something the pages show has changed (online count,
// a new generation result, a saved canvas, the asset library). The App owns the one hub.
//
// Threads: the socket callbacks run on the server's I/O thread. Code on any other thread hands
// its update over with `hand_off`, which posts it to the I/O executor stored by the start-up
// hook (SharedState::global_loop) and returns at once; before the server has started the update
// is skipped. The hub keeps its tables under a lock of its own and never blocks while sending:
// each socket has a bounded send queue and a write time-out, so a page that stops reading is
// dropped instead of holding up every other page.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "core/shared_state.hpp"
#include "diagnostics/console.hpp"
#include "http/websocket.hpp"

namespace morvat::diagnostics {

// The text of one live-update message: ", " and ": " separators, key order kept, every
// character outside ASCII as a lower-case \uXXXX escape (surrogate pairs above U+FFFF).
// Throws json::NotFiniteError when the value holds NaN or an infinity.
std::string encode_live_message(const Json& message);

struct SocketLimits {
  // Messages waiting for one socket; the next one drops the socket.
  std::size_t max_queue = 256;
  // One write that takes longer drops the socket.
  std::chrono::milliseconds write_timeout{5000};
};

class ConnectionManager {
 public:
  explicit ConnectionManager(LineSink console = stdout_lines(), SocketLimits limits = {});
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  const SocketLimits& limits() const noexcept { return limits_; }

  // Registers an accepted socket under `client_id` (none or "" = anonymous: "anon-<socket id>"),
  // writes "WS Connected. Total: N, Online: M" and sends the new count to every socket.
  void connect(const http::WebSocketPtr& websocket,
               const std::optional<std::string>& client_id = std::nullopt);
  // Unregisters it (the id keeps a newer socket of the same id), writes "WS Disconnected. ..."
  // and sends the new count.
  void disconnect(const http::WebSocketPtr& websocket,
                  const std::optional<std::string>& client_id = std::nullopt);
  // Distinct client ids of registered sockets, ids starting with "canvas_" left out.
  std::int64_t online_count() const;
  // Sockets in the broadcast list.
  std::size_t total() const;

  // The broadcasts send one encoded text to every socket in the list. A socket whose send
  // fails is taken out of the list with the operation's error line; the others still get it.
  // Only an encoding failure (NaN in `image_data`) reaches the caller, before anything is sent.
  void broadcast_count();
  void broadcast_new_image(const Json& image_data);
  // `client_id` none or "" is sent as "".
  void broadcast_canvas_updated(const std::string& canvas_id, std::int64_t updated_at,
                                const std::optional<std::string>& client_id = std::string());
  // `updated_at` 0 or none means now (integer milliseconds).
  void broadcast_asset_library_updated(std::optional<std::int64_t> updated_at = 0);
  // To the socket that connected last with `client_id`; nothing when it has none. Failures are
  // written as "Personal message error for <id>: <error>" and never reach the caller.
  void send_personal_message(const Json& message, const std::string& client_id);

  // One text message from a client: the exact text "ping" (not trimmed, case-sensitive) is
  // answered with {"type": "pong"}; anything else is ignored. A failed answer writes
  // "WS Error: <error>" and closes the socket (its close unregisters it).
  void receive_text(const http::WebSocketPtr& websocket, std::string_view text);

 private:
  struct Registered {
    http::WebSocketPtr socket;
    std::string client_id;
  };

  void broadcast_text(const std::string& text, std::string_view error_prefix);
  std::int64_t online_count_locked() const;
  void write_line(std::string line) const;

  LineSink console_;
  SocketLimits limits_;
  mutable std::mutex mutex_;
  std::vector<http::WebSocketPtr> active_connections_;
  std::map<std::string, http::WebSocketPtr, std::less<>> user_connections_;
  std::unordered_map<const http::WebSocket*, Registered> connection_clients_;
};

// The handlers of the WebSocket route /ws/stats: registers each socket under its query value
// `client_id` (taken as it comes; absent = none), answers the exact text "ping" with
// {"type": "pong"}, ignores every other text, and unregisters the socket when it closes.
http::WebSocketHandlers websocket_endpoint(ConnectionManager& manager);

// Posts `operation` on the hub to the server's I/O executor and returns at once without
// waiting for it or looking at its outcome; false (skipped) when the server has not started.
// The hub must outlive the server.
bool hand_off(const EventLoopHandle& loop, ConnectionManager& manager,
              std::function<void(ConnectionManager&)> operation);

}  // namespace morvat::diagnostics
