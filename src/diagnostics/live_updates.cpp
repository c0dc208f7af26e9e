/*
 * Keeps the register of connected WebSockets and sends them live messages as JSON text. One mutex
 * guards three tables: the list that broadcasts walk, the client id of each socket for the online
 * count, and the latest socket of each named client for personal messages. Sends and console lines
 * happen outside the lock, so a slow one does not hold up other threads that need the tables.
 * Connecting and disconnecting both end by broadcasting the new count.
 */
#include "diagnostics/live_updates.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "core/time.hpp"

namespace morvat::diagnostics {

namespace {

// Why a send was refused, from whether the socket was open just before it: the engine refuses
// a closed socket, and refuses and drops one whose queue is full because it stopped reading
// (asking afterwards would race with that drop on the I/O thread).
std::string send_failure(bool was_open) {
  return was_open ? "send queue full, client dropped" : "connection closed";
}

std::optional<std::string> client_id_of(const http::WebSocket& socket) {
  if (const std::string* value = socket.request().query_value("client_id")) return *value;
  return std::nullopt;
}

}  // namespace

std::string encode_live_message(const Json& message) {
  json::DumpOptions options;
  options.separators = json::Separators::Spaced;
  options.ensure_ascii = true;
  return json::dump(message, options);
}

ConnectionManager::ConnectionManager(LineSink console, SocketLimits limits)
    : console_(std::move(console)), limits_(limits) {}

void ConnectionManager::write_line(std::string line) const {
  if (console_) console_(line);
}

// Counts distinct ids, not sockets: two sockets of "a", one of "b" and one of "canvas_1" give 2.
// The set holds views into the table's strings, so the caller must hold the lock throughout.
std::int64_t ConnectionManager::online_count_locked() const {
  std::set<std::string_view> ids;
  for (const auto& [key, entry] : connection_clients_) {
    if (!entry.client_id.starts_with("canvas_")) ids.insert(entry.client_id);
  }
  return static_cast<std::int64_t>(ids.size());
}

std::int64_t ConnectionManager::online_count() const {
  std::lock_guard lock(mutex_);
  return online_count_locked();
}

std::size_t ConnectionManager::total() const {
  std::lock_guard lock(mutex_);
  return active_connections_.size();
}

void ConnectionManager::connect(const http::WebSocketPtr& websocket,
                                const std::optional<std::string>& client_id) {
  // An empty id is treated like a missing one.
  const bool named = client_id && !client_id->empty();
  std::string line;
  {
    std::lock_guard lock(mutex_);
    active_connections_.push_back(websocket);
    // An unnamed socket gets an id made from its own number, so it takes part in the online count
    // but cannot be found for personal messages.
    connection_clients_[websocket.get()] = Registered{
        websocket, named ? *client_id : "anon-" + std::to_string(websocket->id())};
    // A newer socket of the same client takes over its personal messages; the older one stays in
    // the broadcast list.
    if (named) user_connections_[*client_id] = websocket;
    line = "WS Connected. Total: " + std::to_string(active_connections_.size()) +
           ", Online: " + std::to_string(online_count_locked());
  }
  // The lock is released by now, as it must be: broadcast_count takes it again.
  write_line(std::move(line));
  broadcast_count();
}

void ConnectionManager::disconnect(const http::WebSocketPtr& websocket,
                                   const std::optional<std::string>& client_id) {
  std::string line;
  {
    std::lock_guard lock(mutex_);
    // Does nothing when a failed broadcast has already removed the socket.
    std::erase(active_connections_, websocket);
    connection_clients_.erase(websocket.get());
    if (client_id && !client_id->empty()) {
      auto it = user_connections_.find(*client_id);
      // The entry goes only if it still points to this socket. When a client reconnects before its
      // old socket is reported closed, that late close must not remove the new socket.
      if (it != user_connections_.end() && it->second == websocket) user_connections_.erase(it);
    }
    line = "WS Disconnected. Total: " + std::to_string(active_connections_.size()) +
           ", Online: " + std::to_string(online_count_locked());
  }
  write_line(std::move(line));
  broadcast_count();
}

void ConnectionManager::broadcast_text(const std::string& text, std::string_view error_prefix) {
  std::vector<http::WebSocketPtr> sockets;
  {
    std::lock_guard lock(mutex_);
    // Sending from a copy lets other threads connect or leave meanwhile. A socket that leaves
    // during the loop may therefore still be tried.
    sockets = active_connections_;
  }
  for (const auto& socket : sockets) {
    const bool was_open = socket->is_open();
    if (socket->send(text)) continue;
    write_line(std::string(error_prefix) + send_failure(was_open));
    std::lock_guard lock(mutex_);
    // Erased by value, since the list may have changed after the copy was taken. The other two
    // tables keep the socket until disconnect runs, so until then it still counts as online.
    std::erase(active_connections_, socket);
  }
}

void ConnectionManager::broadcast_count() {
  const std::int64_t count = online_count();
  broadcast_text(encode_live_message({{"type", "stats"}, {"online_count", count}}),
                 "Broadcast error: ");
}

void ConnectionManager::broadcast_new_image(const Json& image_data) {
  broadcast_text(encode_live_message({{"type", "new_image"}, {"data", image_data}}),
                 "Broadcast image error: ");
}

void ConnectionManager::broadcast_canvas_updated(const std::string& canvas_id,
                                                 std::int64_t updated_at,
                                                 const std::optional<std::string>& client_id) {
  Json message = {{"type", "canvas_updated"},
                  {"canvas_id", canvas_id},
                  {"updated_at", updated_at},
                  {"client_id", client_id.value_or(std::string())}};
  broadcast_text(encode_live_message(message), "Broadcast canvas error: ");
}

void ConnectionManager::broadcast_asset_library_updated(std::optional<std::int64_t> updated_at) {
  // A missing time and a zero both mean now.
  const std::int64_t when =
      updated_at && *updated_at != 0 ? *updated_at : timeutil::now_ms();
  broadcast_text(encode_live_message({{"type", "asset_library_updated"}, {"updated_at", when}}),
                 "Broadcast asset library error: ");
}

void ConnectionManager::send_personal_message(const Json& message, const std::string& client_id) {
  http::WebSocketPtr socket;
  {
    std::lock_guard lock(mutex_);
    auto it = user_connections_.find(client_id);
    // A client without a registered socket is skipped without a console line.
    if (it == user_connections_.end()) return;
    socket = it->second;
  }
  std::string error;
  // An exception while encoding or sending ends up in the same console line as a refused send and
  // does not reach the caller. The tables stay as they are either way.
  try {
    const std::string text = encode_live_message(message);
    const bool was_open = socket->is_open();
    if (!socket->send(text)) error = send_failure(was_open);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) write_line("Personal message error for " + client_id + ": " + error);
}

void ConnectionManager::receive_text(const http::WebSocketPtr& websocket, std::string_view text) {
  // Only the exact text "ping" is answered; anything else is ignored.
  if (text != "ping") return;
  const bool was_open = websocket->is_open();
  if (websocket->send(encode_live_message({{"type", "pong"}}))) return;
  write_line("WS Error: " + send_failure(was_open));
  // A refused pong closes the socket, whereas a refused broadcast only takes it off the list.
  websocket->close();
}

http::WebSocketHandlers websocket_endpoint(ConnectionManager& manager) {
  http::WebSocketHandlers handlers;
  // The handlers hold the manager by reference, so it must outlive them. Opening and closing both
  // read the id from the socket's own request, so disconnect looks up the same name that connect
  // registered.
  handlers.on_open = [&manager](const http::WebSocketPtr& socket) {
    manager.connect(socket, client_id_of(*socket));
  };
  handlers.on_message = [&manager](const http::WebSocketPtr& socket, std::string text) {
    manager.receive_text(socket, text);
  };
  handlers.on_close = [&manager](const http::WebSocketPtr& socket) {
    manager.disconnect(socket, client_id_of(*socket));
  };
  handlers.max_queue = manager.limits().max_queue;
  handlers.write_timeout = manager.limits().write_timeout;
  return handlers;
}

bool hand_off(const EventLoopHandle& loop, ConnectionManager& manager,
              std::function<void(ConnectionManager&)> operation) {
  // The result is that of post and says nothing about whether the operation succeeded. The
  // operation is moved into the posted task, but the manager is only referenced and must still
  // exist when the task runs.
  return loop.post([&manager, operation = std::move(operation)] {
    try {
      operation(manager);
    } catch (const std::exception&) {
      // A hand-off has no one to report to: the update is lost, as an awaited one would fail.
    }
  });
}

}  // namespace morvat::diagnostics
