// Upgraded connections: the socket is taken over from its HTTP connection after the handshake
// and spoken to with our own framing (text messages only, bounded send queue, write time-out).
#include <asio/write.hpp>

#include <array>
#include <cstdio>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/last_resort.hpp"
#include "core/text.hpp"
#include "http/server_impl.hpp"

namespace morvat::http {

namespace detail {

namespace {
std::string ws_frame(unsigned char opcode, std::string_view payload) {
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    frame.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    frame.push_back(126);
    frame.push_back(static_cast<char>((n >> 8) & 0xFF));
    frame.push_back(static_cast<char>(n & 0xFF));
  } else {
    frame.push_back(127);
    for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((std::uint64_t(n) >> (8 * i)) & 0xFF));
  }
  frame.append(payload);
  return frame;
}

std::string close_payload(std::uint16_t code) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xFF));
  return p;
}
}  // namespace

// One upgraded connection. Reads and writes happen on the I/O thread only; send() from other
// threads is posted there. The bounded queue drops a client that does not read.
class WsSession final : public WebSocket, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(std::weak_ptr<Server::Impl> server, std::shared_ptr<IoCore> core,
            asio::ip::tcp::socket socket, std::unique_ptr<ConnectionSlot> slot,
            std::string pending, std::shared_ptr<Request> request,
            const WebSocketHandlers& handlers, std::uint64_t id)
      : server_(std::move(server)), core_(std::move(core)), socket_(std::move(socket)),
        slot_(std::move(slot)), request_(std::move(request)), handlers_(handlers), id_(id),
        timer_(socket_.get_executor()), in_(std::move(pending)) {}

  bool send(std::string text) override {
    if (!open_.load()) return false;
    auto self = shared_from_this();
    if (!take_queue_slot()) {
      last_resort::attempt("[http] dropping a websocket client", [&] {
        asio::post(socket_.get_executor(), [self] { self->drop(); });
      });
      return false;
    }
    try {
      asio::post(socket_.get_executor(), [self, frame = ws_frame(0x1, text)]() mutable {
        self->guarded([&] { self->enqueue(std::move(frame), false); });
      });
    } catch (...) {
      // Short of memory for the frame: this message is not sent, as if the queue were full.
      last_resort::report("[http] websocket send");
      pending_.fetch_sub(1);
      return false;
    }
    return true;
  }

  void close() override {
    if (!open_.load()) return;
    auto self = shared_from_this();
    last_resort::attempt("[http] closing a websocket", [&] {
      asio::post(socket_.get_executor(), [self] { self->guarded([&] { self->begin_close(1000); }); });
    });
  }

  // On the I/O thread: a step of this socket; one that fails (short of memory) drops the client.
  template <class Step>
  void guarded(Step&& step) noexcept {
    try {
      step();
    } catch (...) {
      last_resort::report("[http] a websocket could not go on");
      drop();
    }
  }

  bool is_open() const override { return open_.load(); }
  std::uint64_t id() const override { return id_; }
  const Request& request() const override { return *request_; }

  // On the I/O thread: the handshake reply, then reading.
  void start(std::string handshake_reply) {
    auto self = shared_from_this();
    // No pings are sent; TCP keep-alive lets the system notice a peer that vanished.
    asio::error_code ignored;
    socket_.set_option(asio::socket_base::keep_alive(true), ignored);
    // on_open first: what it sends is posted, so it still follows the handshake on the wire.
    if (handlers_.on_open) {
      try {
        handlers_.on_open(self);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[http] websocket on_open failed: %s\n", e.what());
      }
    }
    enqueue(std::move(handshake_reply), true);  // not a message: does not count against the queue
    // Frames the client sent right behind its handshake came with the request's bytes.
    if (!in_.empty() && !parse_frames()) return;
    read_more();
  }

  // On the I/O thread.
  void drop() {
    if (!open_.exchange(false)) return;
    asio::error_code ignored;
    timer_.cancel();
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    slot_.reset();
    notify_closed();
  }

 private:
  void notify_closed() {
    if (closed_notified_) return;
    closed_notified_ = true;
    if (handlers_.on_close) {
      try {
        handlers_.on_close(shared_from_this());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[http] websocket on_close failed: %s\n", e.what());
      }
    }
    if (auto server = server_.lock()) server->forget_socket(id_);
  }

  void enqueue(std::string frame, bool is_control) {
    if (!open_.load()) {
      if (!is_control) pending_.fetch_sub(1);
      return;
    }
    queue_.push_back(Item{std::move(frame), is_control});
    if (!writing_) write_next();
  }

  void write_next() {
    if (queue_.empty() || !open_.load()) {
      writing_ = false;
      if (closing_ && queue_.empty()) drop();
      return;
    }
    writing_ = true;
    auto self = shared_from_this();
    timer_.expires_after(handlers_.write_timeout);
    timer_.async_wait([self](const asio::error_code& ec) {
      if (!ec) {
        std::fprintf(stderr, "[http] websocket %llu: write timed out\n",
                     static_cast<unsigned long long>(self->id_));
        self->drop();
      }
    });
    asio::async_write(socket_, asio::buffer(queue_.front().bytes),
                      [self](const asio::error_code& ec, std::size_t) {
                        self->timer_.cancel();
                        if (!self->queue_.empty()) {
                          if (!self->queue_.front().control) self->pending_.fetch_sub(1);
                          self->queue_.pop_front();
                        }
                        if (ec) {
                          self->drop();
                          return;
                        }
                        self->guarded([&] { self->write_next(); });
                      });
  }

  void begin_close(std::uint16_t code) {
    if (!open_.load() || closing_) return;
    closing_ = true;
    enqueue(ws_frame(0x8, close_payload(code)), true);
    if (!writing_) drop();
  }

  void read_more() {
    if (!open_.load()) return;
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(read_buf_), [self](const asio::error_code& ec,
                                                            std::size_t n) {
      if (ec) {
        self->drop();
        return;
      }
      self->guarded([&] {
        self->in_.append(self->read_buf_.data(), n);
        if (self->parse_frames()) self->read_more();
      });
    });
  }

  // Parses whole frames from in_; false when the socket is being closed. The parsed bytes are
  // removed once at the end: removing each frame as it is read would move the rest of the
  // buffer per frame, a quadratic cost on the I/O thread for a burst of tiny frames.
  bool parse_frames() {
    std::size_t used = 0;
    const bool more = parse_frames_from(used);
    in_.erase(0, used);
    return more;
  }

  // Parses from offset `used` of in_, advancing it past every whole frame taken.
  bool parse_frames_from(std::size_t& used) {
    for (;;) {
      const std::string_view in = std::string_view(in_).substr(used);
      if (in.size() < 2) return true;
      const auto b0 = static_cast<unsigned char>(in[0]);
      const auto b1 = static_cast<unsigned char>(in[1]);
      const bool fin = b0 & 0x80;
      const unsigned opcode = b0 & 0x0F;
      const bool masked = b1 & 0x80;
      std::uint64_t len = b1 & 0x7F;
      std::size_t pos = 2;
      if (len == 126) {
        if (in.size() < 4) return true;
        len = (std::uint64_t(static_cast<unsigned char>(in[2])) << 8) |
              static_cast<unsigned char>(in[3]);
        pos = 4;
      } else if (len == 127) {
        if (in.size() < 10) return true;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(in[2 + i]);
        pos = 10;
      }
      if ((b0 & 0x70) != 0 || !masked) return fail(1002);
      const bool control = opcode & 0x8;
      if (control && (!fin || len > 125)) return fail(1002);
      if (len > handlers_.max_message || message_.size() + len > handlers_.max_message)
        return fail(1009);
      if (in.size() < pos + 4 + len) return true;
      const char* mask = in.data() + pos;
      std::string payload(in.substr(pos + 4, static_cast<std::size_t>(len)));
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
      used += pos + 4 + static_cast<std::size_t>(len);

      switch (opcode) {
        case 0x0:  // continuation
          if (!in_message_) return fail(1002);
          message_ += payload;
          if (fin && !deliver()) return false;
          break;
        case 0x1:  // text
        case 0x2:  // binary
          if (in_message_) return fail(1002);
          if (opcode == 0x2) return fail(1003);  // only text messages are spoken here
          in_message_ = true;
          message_ = std::move(payload);
          if (fin && !deliver()) return false;
          break;
        case 0x8:  // close
          closing_ = true;
          enqueue(ws_frame(0x8, payload.size() >= 2 ? payload.substr(0, 2) : close_payload(1000)),
                  true);
          return false;
        case 0x9:  // ping
          // The answer waits in the bounded queue like a message: a client that keeps sending
          // pings but reads nothing must not grow memory either.
          if (!take_queue_slot()) {
            drop();
            return false;
          }
          enqueue(ws_frame(0xA, payload), false);
          break;
        case 0xA:  // pong
          break;
        default:
          return fail(1002);
      }
    }
  }

  // Counts one more message waiting to be sent; false (and a log line) when the queue is full,
  // and the caller drops the client.
  bool take_queue_slot() {
    if (pending_.fetch_add(1) + 1 <= handlers_.max_queue) return true;
    pending_.fetch_sub(1);
    std::fprintf(stderr, "[http] websocket %llu: send queue full, dropping the client\n",
                 static_cast<unsigned long long>(id_));
    return false;
  }

  bool deliver() {
    in_message_ = false;
    std::string text = std::move(message_);
    message_.clear();
    if (!text::is_valid_utf8(text)) return fail(1007);
    if (handlers_.on_message) {
      try {
        handlers_.on_message(shared_from_this(), std::move(text));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[http] websocket on_message failed: %s\n", e.what());
      }
    }
    return open_.load();
  }

  bool fail(std::uint16_t code) {
    begin_close(code);
    return false;
  }

  struct Item {
    std::string bytes;
    bool control;
  };

  std::weak_ptr<Server::Impl> server_;
  // Keeps the I/O context alive while other code still holds this socket.
  std::shared_ptr<IoCore> core_;
  asio::ip::tcp::socket socket_;
  std::unique_ptr<ConnectionSlot> slot_;  // given back when the socket drops
  std::shared_ptr<Request> request_;
  // The route's callbacks live in the server's router. They are only used while the socket is
  // open, and the server drops every socket before it goes away.
  const WebSocketHandlers& handlers_;
  std::uint64_t id_;
  asio::steady_timer timer_;
  std::atomic<bool> open_{true};
  std::atomic<std::size_t> pending_{0};
  std::deque<Item> queue_;
  bool writing_ = false;
  bool closing_ = false;
  bool closed_notified_ = false;
  std::string in_;
  std::array<char, 16384> read_buf_{};
  std::string message_;
  bool in_message_ = false;

  friend struct Server::Impl;
};

}  // namespace detail

using namespace detail;

namespace {

// The socket's own copy of its handshake request (no body): the socket may outlive the
// connection and the server that read it, so it holds nothing of theirs.
std::shared_ptr<Request> handshake_copy(const Request& from) {
  auto req = std::make_shared<Request>();
  req->method = from.method;
  req->target = from.target;
  req->path = from.path;
  req->query_string = from.query_string;
  req->query = from.query;
  req->path_params = from.path_params;
  req->headers = from.headers;
  req->peer_address = from.peer_address;
  req->peer_port = from.peer_port;
  req->context = from.context;
  return req;
}

}  // namespace

void Server::Impl::handle_websocket(const ExchangePtr& ex) {
  const Request& req = ex->request;
  const std::string expected = security::expected_origin(req);
  const std::string source = security::source_origin(req);
  if (!source.empty() && (expected.empty() || source != expected)) {
    send_detail(ex, 403, kCrossOriginRefused, true);
    return;
  }
  const std::string* key = req.headers.find("sec-websocket-key");
  if (req.method != "GET" || !key || key->empty() ||
      !header_has_token(req.headers, "connection", "upgrade") ||
      req.headers.get("sec-websocket-version") != "13") {
    send_detail(ex, 400, "Bad WebSocket handshake", true);
    return;
  }
  Router::Match& m = ex->plan.match;  // matched against the WebSocket routes
  if (m.kind != Router::Match::Kind::Socket) {
    send_detail(ex, 404, "Not Found", true);
    return;
  }
  const Router::SocketRoute& route = router.sockets()[m.index];
  if (route.options.loopback_only && !security::is_loopback_peer(req.peer_address)) {
    send_detail(ex, 403, route.options.loopback_detail, true);
    return;
  }
  if (route.options.same_origin_required && !expected.empty() && source != expected) {
    send_detail(ex, 403, route.options.same_origin_detail, true);
    return;
  }
  ex->request.path_params = std::move(m.params);

  std::string accept = base64::encode(crypto::sha1(*key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
      "sec-websocket-accept: " + accept + "\r\n\r\n";

  ex->started.store(true);
  auto taken = ex->connection->take_over();
  const std::uint64_t id = next_socket_id.fetch_add(1);
  auto session = std::make_shared<WsSession>(weak_from_this(), core, std::move(taken.socket),
                                             std::move(taken.slot), std::move(taken.pending),
                                             handshake_copy(ex->request), route.handlers, id);
  {
    std::lock_guard lock(ws_mutex);
    sockets.emplace(id, session);
  }
  session->guarded([&] { session->start(std::move(reply)); });
}

void Server::Impl::forget_socket(std::uint64_t id) {
  std::lock_guard lock(ws_mutex);
  sockets.erase(id);
}

void Server::Impl::drop_all_sockets() {
  std::vector<std::shared_ptr<WsSession>> open;
  {
    std::lock_guard lock(ws_mutex);
    for (auto& [id, weak] : sockets)
      if (auto s = weak.lock()) open.push_back(std::move(s));
  }
  for (auto& s : open) s->drop();
}

std::size_t Server::Impl::count_open_sockets() const {
  std::lock_guard lock(ws_mutex);
  std::size_t n = 0;
  for (const auto& [id, weak] : sockets)
    if (auto s = weak.lock(); s && s->is_open()) ++n;
  return n;
}

}  // namespace morvat::http
