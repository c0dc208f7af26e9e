#pragma once
// Inside the server engine (not for use outside src/http/): one connection, one request/reply
// exchange and the server's shared state. The engine's sources divide the work:
//   server.cpp             the public Server, the checks every request passes, dispatch, errors
//   connection.cpp         one HTTP/1.1 connection: reading and parsing requests, writing replies
//   replies.cpp            whole replies from memory, chunked streams, deferred replies
//   file_pump.cpp          file replies, sent with sendfile(2) straight from the open file
//   websocket_session.cpp  upgraded sockets and their framing
//   worker_pool.cpp        the threads for blocking handlers
// Everything that touches a socket runs on the one I/O thread; other threads hand work over with
// post().
#include <http_parser.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "http/accept_backoff.hpp"
#include "http/accept_gate.hpp"
#include "http/file_reply.hpp"
#include "http/outside_calls.hpp"
#include "http/peer_quota.hpp"
#include "http/security.hpp"
#include "http/server.hpp"

namespace morvat::http {

namespace detail {

using Clock = std::chrono::steady_clock;

const char* reason_phrase(int status);
// Appends the status line and headers of a reply to `out`.
void append_head(std::string& out, int status, const Headers& headers, bool keep_alive,
                 std::optional<std::uint64_t> content_length, bool chunked);
Json error_body(const Json& detail);
bool header_has_token(const Headers& headers, std::string_view name, std::string_view token);

inline constexpr const char* kCrossOriginRefused = "Cross-origin request refused";
inline constexpr const char* kBodyTooLarge = "Request body too large";

// True on the server's I/O thread (the thread that owns every socket).
bool on_io_thread() noexcept;
void mark_io_thread() noexcept;
// The server's sockets are closed in any program this process starts, so a child that
// outlives the server holds neither its port nor a client's connection.
void close_on_exec(int fd) noexcept;

struct IoCore {
  asio::io_context io{1};
};

class Connection;
struct FilePump;
class WsSession;

// One of the server's connection slots (HTTP connections and open WebSocket sockets count
// alike); given back when it goes away, which lets a paused accept go on.
class ConnectionSlot {
 public:
  ConnectionSlot(std::weak_ptr<Server::Impl> server, PeerQuota::Place place)
      : server_(std::move(server)), place_(std::move(place)) {}
  ~ConnectionSlot();
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  std::weak_ptr<Server::Impl> server_;
  std::optional<PeerQuota::Place> place_;
};

// What the headers of a request decided, before any of its body was read.
struct Plan {
  Router::Match match{Router::Match::Kind::NotFound, 0, {}, {}, {}, {}};
  bool websocket = false;      // an upgrade to a WebSocket
  bool preflight = false;      // a cross-origin preflight
  int refusal = 0;             // when set: answered with this status and detail instead
  std::string refusal_detail;
  bool refusal_close = false;  // the refusal ends the connection
  bool refusal_cors = true;    // the refusal carries the cross-origin headers
  std::uint64_t body_cap = 0;
};

// One request/reply exchange. Replies may start on any thread; the bytes go out on the I/O thread.
struct Exchange {
  // Keeps the I/O context alive while a deferred reply or a stream still holds the exchange.
  std::shared_ptr<IoCore> core;
  std::shared_ptr<Connection> connection;
  std::uint64_t serial = 0;           // which request of the connection this answers
  bool keep_alive = true;
  bool head = false;
  Request request;  // in the same allocation; shared out by aliasing the exchange
  Plan plan;
  std::string cors_origin;            // echoed in Access-Control-Allow-Origin when set
  std::atomic<bool> started{false};   // a reply has begun (only one may)
  std::atomic<bool> stream_began{false};
  // Set once the client has gone (a write failed, or the connection closed while a stream's
  // producer was still working).
  std::atomic<bool> client_gone{false};
  // Set when the client goes or the server's stop cuts the work that answers this request: the
  // cancel flag of a stream's producer and of a deferred reply's own waits (gone_flag()).
  std::atomic<bool> cut{false};
  // The work answering this request failed where it could not say so (short of memory to hand
  // its reply over): the connection answers 503 or closes, at once or at the next sweep.
  std::atomic<bool> given_up{false};

  void mark_client_gone() noexcept {
    client_gone.store(true);
    cut.store(true);
  }
};
using ExchangePtr = std::shared_ptr<Exchange>;

// Told once whether the bytes it follows have gone out (true) or the connection failed (false).
using WriteDone = std::function<void(bool)>;

// How a write ends the reply it belongs to.
enum class ReplyEnd { More, Final, FinalClose };

}  // namespace detail

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  using ExchangePtr = detail::ExchangePtr;

  Router router;
  ServerConfig config;
  ValidationFormatter formatter = default_validation_text;
  std::vector<ExceptionHandler> exception_handlers;
  std::function<void()> startup;
  security::HostAllowList hosts;

  // Shared with sockets and exchanges that other code may still hold after the server stops.
  std::shared_ptr<detail::IoCore> core = std::make_shared<detail::IoCore>();
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  // The listener's protocol, learnt once at the start: each accepted socket is made with it.
  asio::ip::tcp listen_protocol = asio::ip::tcp::v4();
  std::unique_ptr<asio::steady_timer> sweep_timer;
  std::thread io_thread;
  // Blocking handlers run here: threads start when work arrives and every thread is busy (up to
  // the ceiling); threads idle for a while end, so the pool is as large as the work it has.
  std::unique_ptr<OutsideCallExecutor> pool;
  std::atomic<bool> running{false};
  // The stop has begun (Server::begin_stop): the listener is closed, a request read from now on
  // is refused (503 kStopping), a failure reply reads as the stop, and every reply ends its
  // connection. `running` stays up until the connections close, so replies still go out.
  std::atomic<bool> stopping{false};
  // Set on the I/O thread once the stop has begun and no connection is answering a request.
  std::mutex answered_mutex;
  std::condition_variable answered_cv;
  bool answered = false;
  std::atomic<std::uint16_t> bound_port{0};
  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  bool stopped = false;

  // Connection slots, by peer (ServerLimits); accepting pauses when all are in use and resumes
  // when one is given back.
  PeerQuota slots;
  AcceptGate accept_gate;
  bool accepting = false;  // I/O thread only: an accept (or its pause after a failure) is in progress
  bool sweep_armed = false;  // I/O thread only: the time-out sweep's timer is waiting
  AcceptBackoff accept_backoff;  // I/O thread only: the pauses and log lines of failing accepts

  // Open HTTP connections, for the time-out sweep and for stop(). I/O thread only.
  std::unordered_map<detail::Connection*, std::weak_ptr<detail::Connection>> connections;

  mutable std::mutex ws_mutex;
  std::unordered_map<std::uint64_t, std::weak_ptr<detail::WsSession>> sockets;
  std::atomic<std::uint64_t> next_socket_id{1};

  Impl(Router r, ServerConfig c)
      : router(std::move(r)), config(std::move(c)), hosts(config.allowed_hosts), slots(quota_limits()) {}

  QuotaLimits quota_limits() const {
    return {.total = config.limits.max_connections, .loopback_reserve = config.limits.loopback_reserve,
            .per_peer = config.limits.max_per_peer};
  }

  // --- connections (connection.cpp) -----------------------------------------------------------
  void accept_next();
  // The listener is readable: one connection is accepted and taken.
  void accept_one();
  // An accepted socket becomes a connection (or is closed when no slot is free for its peer).
  void take(asio::ip::tcp::socket& socket);
  // I/O thread, after a callback failed (or on every sweep): what must go on runs again, the
  // accept (unless paused for a slot) and the sweep. False when it could not be re-armed yet.
  bool keep_going() noexcept;
  // keep_going() until it could (the thread sleeps meanwhile: nothing else would wake it).
  void keep_going_while_short() noexcept;
  void schedule_sweep();
  // Any thread. The work answering `ex` failed and cannot reply (see Exchange::given_up).
  void give_up(const ExchangePtr& ex) noexcept;
  // A slot went back: a paused accept goes on.
  void slot_given_back();
  void sweep();
  void close_all_connections();
  // I/O thread. The stop's first step: the listener closes and the work answering requests is
  // told it is cut (Exchange::cut).
  void begin_stop_here();
  // I/O thread. A connection stopped answering a request (its reply went out, or it closed):
  // during the stop, the last one wakes the wait in Server::stop.
  void answer_ended();
  // Whether a reply keeps its connection open: not once the stop has begun.
  bool keeps(const detail::Exchange& ex) const { return ex.keep_alive && !stopping.load(); }

  // --- replies (replies.cpp) --------------------------------------------------------------------
  // Hands bytes of a reply to the exchange's connection (from any thread).
  void write(const ExchangePtr& ex, std::string bytes, detail::ReplyEnd end,
             detail::WriteDone done = {});
  void add_cors(const ExchangePtr& ex, Headers& headers);
  // Sends a complete reply whose body is in memory.
  void send_bytes(const ExchangePtr& ex, int status, Headers headers, std::string body,
                  bool close = false, bool cors = true);
  void send_json(const ExchangePtr& ex, int status, const Json& value, HeaderList extra = {});
  void send_detail(const ExchangePtr& ex, int status, const std::string& detail,
                   bool close = false, bool cors = true);
  // The last-resort reply: plain text, no cross-origin headers.
  void send_internal_error(const ExchangePtr& ex);
  void abort_connection(const ExchangePtr& ex) noexcept;
  void send_stream(const ExchangePtr& ex, Response response);
  void run_deferred(const ExchangePtr& ex, const Router::Route& route) noexcept;

  // --- file replies (file_pump.cpp) ------------------------------------------------------------
  void send_file(const ExchangePtr& ex, const FileSpec& wanted, int status_override,
                 Headers extra);

  // --- dispatch (server.cpp) -------------------------------------------------------------------
  // From the request line and headers: the checks and the route, decided once.
  void plan(detail::Exchange& ex) const;
  // The whole request has been read: runs what the plan says.
  void dispatch(const ExchangePtr& ex);
  // Sends whatever the handler answered (on any thread: the write is handed to the I/O thread).
  void send_response(const ExchangePtr& ex, Response response);
  // Maps a failure to its reply; when even that fails, gives the exchange up (never throws).
  void send_error(const ExchangePtr& ex, std::exception_ptr error) noexcept;
  void send_error_reply(const ExchangePtr& ex, std::exception_ptr error);
  // A reply from an exception handler: sent as it is; a failure while sending is the 500.
  void send_response_plain(const ExchangePtr& ex, Response r);
  void run_handler(const ExchangePtr& ex, const Router::Route& route) noexcept;
  void serve_mount(const ExchangePtr& ex, const Router::Mount& mount, const std::string& rest);

  void post(std::function<void()> fn) {
    if (!running.load()) return;
    asio::post(core->io, std::move(fn));
  }

  // --- WebSocket (websocket_session.cpp) -------------------------------------------------------
  void handle_websocket(const ExchangePtr& ex);
  void forget_socket(std::uint64_t id);
  // On the I/O thread while stopping: closes every open socket.
  void drop_all_sockets();
  std::size_t count_open_sockets() const;
};

namespace detail {

// Bytes read from a socket. Unlike a string it grows without filling the new room first.
class ReadBuffer {
 public:
  char* data() noexcept { return data_.get(); }
  const char* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  void clear() noexcept { size_ = 0; }
  void set_size(std::size_t n) noexcept { size_ = n; }
  // Drops the first `n` bytes.
  void erase_front(std::size_t n) noexcept {
    if (n < size_) std::memmove(data_.get(), data_.get() + n, size_ - n);
    size_ = n < size_ ? size_ - n : 0;
  }
  // Makes room for at least `n` bytes in all.
  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    std::unique_ptr<char[]> bigger(new char[n]);
    if (size_) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = n;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// One HTTP/1.1 connection: reads and parses one request at a time (a pipelined request waits
// until the reply before it has gone out), hands it to the server, and writes the reply. Lives on
// the I/O thread; exchanges keep it alive while their handlers run.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server::Impl> server, asio::ip::tcp::socket socket,
             std::unique_ptr<ConnectionSlot> slot);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start();

  // I/O thread. Bytes of the reply to request `serial`; ignored when that request is no longer
  // the one being answered (the connection failed or closed).
  void send(std::uint64_t serial, std::string bytes, ReplyEnd end, WriteDone done);
  // I/O thread. The head of a file reply, then the file's pieces.
  void send_file(std::uint64_t serial, std::string head, std::shared_ptr<FilePump> pump,
                 bool close);
  // I/O thread. Ends the connection at once (a reply that cannot be completed).
  void abort(std::uint64_t serial);
  // I/O thread. The work answering request `serial` failed: 503 when nothing of its reply has
  // gone out, then the end of the connection.
  void give_up(std::uint64_t serial) noexcept;
  // I/O thread. Runs a step of this connection; a failure in it (short of memory) ends the
  // connection as give_up() does, and goes no further.
  template <class Step>
  void guarded(Step&& step) noexcept {
    try {
      step();
    } catch (...) {
      failed_here();
    }
  }
  // I/O thread. Ends the connection (server stopping or a time-out).
  void close();
  // I/O thread. While request `serial` is being answered, notices the client closing its
  // connection (end of file or an error on reading) and closes this side then, which marks the
  // exchange's client as gone. Bytes of a next request end the watch unread.
  void watch_client(std::uint64_t serial);

  // The time-out sweep (I/O thread): closes the connection when its current deadline passed.
  void check_deadline(Clock::time_point now);

  // Hands the socket to a WebSocket session: the socket, its slot and the bytes that followed
  // the handshake request.
  struct Takeover {
    asio::ip::tcp::socket socket;
    std::unique_ptr<ConnectionSlot> slot;
    std::string pending;
  };
  Takeover take_over();

  const asio::ip::tcp::endpoint& peer() const { return peer_; }

 private:
  enum class State { Reading, Handling, Closed };

  struct OutItem {
    std::string bytes;
    std::shared_ptr<FilePump> file;  // sent after `bytes`
    std::size_t sent = 0;            // of `bytes`
    WriteDone done;
    ReplyEnd end = ReplyEnd::More;
  };

  // Reading and parsing.
  void read_more();
  void on_read(const asio::error_code& ec, std::size_t n);
  void parse();
  int headers_complete();
  void message_complete();
  void refuse_unparsable(int status);
  static int cb_message_begin(http_parser* p);
  static int cb_url(http_parser* p, const char* at, std::size_t n);
  static int cb_header_field(http_parser* p, const char* at, std::size_t n);
  static int cb_header_value(http_parser* p, const char* at, std::size_t n);
  static int cb_headers_complete(http_parser* p);
  static int cb_body(http_parser* p, const char* at, std::size_t n);
  static int cb_message_complete(http_parser* p);
  static const http_parser_settings& settings();

  void arm_client_watch(std::uint64_t serial);

  // Writing.
  void enqueue(OutItem item);
  void flush();
  void wait_writable();
  void reply_done(bool close);
  void linger();
  void failed_here() noexcept;
  void end_failed() noexcept;

  std::shared_ptr<Server::Impl> server_;
  asio::ip::tcp::socket socket_;
  std::unique_ptr<ConnectionSlot> slot_;
  asio::ip::tcp::endpoint peer_;
  std::string peer_text_;
  State state_ = State::Reading;
  std::uint64_t watched_serial_ = 0;  // the request whose client is watched (watch_client)
  Clock::time_point read_deadline_ = Clock::time_point::max();
  Clock::time_point first_headers_deadline_ = Clock::time_point::max();
  Clock::time_point write_deadline_ = Clock::time_point::max();
  Clock::time_point handling_deadline_ = Clock::time_point::max();

  http_parser parser_{};
  ReadBuffer in_;             // bytes read; [0, parsed_) have been parsed
  std::size_t parsed_ = 0;
  bool reading_ = false;      // a read is in progress
  bool message_done_ = false; // a whole request was parsed and waits for its reply
  bool in_headers_ = false;   // between the request line and the end of the headers
  bool last_was_value_ = true;
  bool body_unread_ = false;  // the reply goes out before the request's body was read
  int parse_error_ = 0;       // status for a request refused while it was parsed
  struct FieldRef {
    std::size_t name_at, name_len, value_at, value_len;
  };
  std::vector<FieldRef> fields_;
  std::string target_;
  std::string body_;

  std::uint64_t serial_ = 0;  // the request being answered
  ExchangePtr exchange_;      // set from the headers until the reply has gone out
  std::deque<OutItem> out_;
  bool writing_ = false;      // waiting for the socket to take more
  bool reply_begun_ = false;  // bytes of the current request's reply were handed over
  bool lingering_ = false;
  std::size_t lingered_ = 0;

  friend struct ::morvat::http::Server::Impl;
};

// A file reply in progress: the open file and what is left to send.
struct FilePump {
  std::string path;  // the request path, for log lines
  int fd = -1;
  std::vector<BodyPiece> pieces;
  std::size_t index = 0;             // the piece being sent
  std::uint64_t done_in_piece = 0;   // bytes of that piece already sent
  FilePump() = default;
  FilePump(const FilePump&) = delete;
  FilePump& operator=(const FilePump&) = delete;
  ~FilePump();

  enum class Step { Done, Blocked, Yield, Failed };
  // Sends what the socket takes (at most `budget` bytes of the file before yielding).
  Step send(int socket, std::uint64_t budget);
};

}  // namespace detail

}  // namespace morvat::http
