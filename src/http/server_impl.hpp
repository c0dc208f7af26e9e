#pragma once
// Inside the server engine (not for use outside src/http/): the RESTinio types, one
// request/reply exchange and the server's shared state. The engine's sources divide the work:
//   server.cpp           the public Server, request checks and dispatch, error mapping
//   connection.cpp       writing replies on a connection: whole replies, streams, deferred ones
//   file_pump.cpp        file replies
//   websocket_session.cpp  upgraded sockets and their framing
#include <http_parser.h>

#include <restinio/all.hpp>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/file_reply.hpp"
#include "http/security.hpp"
#include "http/server.hpp"

// ---------------------------------------------------------------------------------------------
// Body caps per route before the body is buffered.
//
// RESTinio buffers a whole body before the handler runs and has one size limit for the whole
// server. To refuse an oversized body per route without reading it, the parser callbacks are
// replaced for our method-mapper type: when the headers are complete the route's cap is looked
// up; a declared Content-Length above it skips the body and marks the request for a 413, and a
// chunked body that grows past it aborts the connection. The parser carries no user pointer, so
// the cap lookup is found through the I/O thread's owner, set once when that thread starts.
namespace morvat::http::detail {

struct MethodsMapper : restinio::default_http_methods_t {};

struct BodyCapLookup {
  virtual ~BodyCapLookup() = default;
  virtual std::uint64_t body_cap(std::string_view method, std::string_view target) const = 0;
};

inline thread_local const BodyCapLookup* io_thread_owner = nullptr;

// Internal marker fields; a client's own copies are removed before ours are added.
constexpr const char* kRefusedField = "x-morvat-internal-body-refused";
constexpr const char* kCapField = "x-morvat-internal-body-cap";

inline int on_headers_complete(http_parser* parser) {
  auto* ctx = reinterpret_cast<restinio::impl::http_parser_ctx_t*>(parser->data);
  ctx->m_header.remove_all_of(kRefusedField);
  ctx->m_header.remove_all_of(kCapField);
  std::uint64_t cap = ctx->m_limits.max_body_size();
  if (io_thread_owner) {
    try {
      cap = std::min(cap, io_thread_owner->body_cap(
                              http_method_str(static_cast<http_method>(parser->method)),
                              ctx->m_header.request_target()));
    } catch (const std::exception&) {
      return -1;
    }
  }
  const bool declared = parser->content_length != ULLONG_MAX;
  if (declared && parser->content_length > cap) {
    ctx->m_leading_headers_completed = true;
    ctx->m_header.set_field(kRefusedField, "1");
    return 1;  // no body: the request goes on empty and is answered 413
  }
  if (!declared) ctx->m_header.set_field(kCapField, std::to_string(cap));
  return restinio::impl::restinio_headers_complete_cb(parser);
}

inline int on_body(http_parser* parser, const char* at, size_t length) {
  auto* ctx = reinterpret_cast<restinio::impl::http_parser_ctx_t*>(parser->data);
  if (auto cap_text = ctx->m_header.try_get_field(kCapField)) {
    std::uint64_t cap = std::strtoull(std::string(*cap_text).c_str(), nullptr, 10);
    if (ctx->m_body.size() + length > cap) return -1;  // a chunked body past its cap
  }
  return restinio::impl::restinio_body_cb(parser, at, length);
}

}  // namespace morvat::http::detail

namespace restinio::impl {
template <>
inline http_parser_settings create_parser_settings<morvat::http::detail::MethodsMapper>() noexcept {
  http_parser_settings settings = create_parser_settings<restinio::default_http_methods_t>();
  settings.on_headers_complete = &morvat::http::detail::on_headers_complete;
  settings.on_body = &morvat::http::detail::on_body;
  return settings;
}
}  // namespace restinio::impl

namespace morvat::http {

namespace rs = restinio;
namespace asio = restinio::asio_ns;

namespace detail {

using RsHandle = rs::request_handle_t;
using RsHandler = std::function<rs::request_handling_status_t(RsHandle)>;

struct Traits : rs::traits_t<rs::asio_timer_manager_t, rs::null_logger_t, RsHandler,
                             rs::noop_strand_t> {
  using http_methods_mapper_t = detail::MethodsMapper;
  static constexpr bool use_connection_count_limiter = true;
};

using RsServer = rs::http_server_t<Traits>;
using RsConnection = rs::impl::connection_t<Traits>;

const char* reason_phrase(int status);
std::string status_line_and_headers(int status, const Headers& headers, bool keep_alive,
                                    std::optional<std::uint64_t> content_length, bool chunked);
Json error_body(const Json& detail);
inline constexpr const char* kCrossOriginRefused = "Cross-origin request refused";

bool header_has_token(const Headers& headers, std::string_view name, std::string_view token);

// Blocking handlers run here; jobs queue when every thread is busy.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool() { stop(); }
  void submit(std::function<void()> job);
  void stop();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

struct IoCore {
  asio::io_context io;
  std::unique_ptr<RsServer> server;  // declared after io: destroyed first
};

// One request/reply exchange.
struct Exchange {
  // Keeps the I/O context alive while a deferred reply or a stream still holds the connection.
  std::shared_ptr<IoCore> core;
  RsHandle rs_request;
  rs::impl::connection_handle_t connection;
  rs::request_id_t request_id = 0;
  bool keep_alive = true;
  bool head = false;
  std::shared_ptr<Request> request;
  std::string cors_origin;            // echoed in Access-Control-Allow-Origin when set
  std::atomic<bool> started{false};   // a reply has begun (only one may)
  std::atomic<bool> stream_began{false};
};
using ExchangePtr = std::shared_ptr<Exchange>;

struct FilePump;
class WsSession;

}  // namespace detail

struct Server::Impl : std::enable_shared_from_this<Server::Impl>, detail::BodyCapLookup {
  using ExchangePtr = detail::ExchangePtr;

  Router router;
  ServerConfig config;
  ValidationFormatter formatter = default_validation_text;
  std::vector<ExceptionHandler> exception_handlers;
  std::function<void()> startup;
  security::HostAllowList hosts;

  // Shared with sockets and exchanges that other code may still hold after the server stops:
  // their sockets and connection slots need the I/O context and RESTinio's acceptor alive.
  std::shared_ptr<detail::IoCore> core = std::make_shared<detail::IoCore>();
  std::thread io_thread;
  std::unique_ptr<detail::WorkerPool> pool;
  std::atomic<bool> running{false};
  std::atomic<std::uint16_t> bound_port{0};
  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  bool stopped = false;

  mutable std::mutex ws_mutex;
  std::unordered_map<std::uint64_t, std::weak_ptr<detail::WsSession>> sockets;
  std::atomic<std::uint64_t> next_socket_id{1};

  Impl(Router r, ServerConfig c)
      : router(std::move(r)), config(std::move(c)), hosts(config.allowed_hosts) {}

  std::uint64_t body_cap(std::string_view method, std::string_view target) const override;

  // --- replies (connection.cpp) ----------------------------------------------------------------
  void write(const ExchangePtr& ex, rs::writable_items_container_t items, bool final, bool close,
             rs::write_status_cb_t done = {});
  void add_cors(const ExchangePtr& ex, Headers& headers);
  // Sends a complete reply whose body is in memory.
  void send_bytes(const ExchangePtr& ex, int status, Headers headers, std::string body,
                  bool close = false, bool cors = true);
  void send_json(const ExchangePtr& ex, int status, const Json& value, HeaderList extra = {});
  void send_detail(const ExchangePtr& ex, int status, const std::string& detail,
                   bool close = false);
  // The last-resort reply: plain text, no cross-origin headers.
  void send_internal_error(const ExchangePtr& ex);
  void abort_connection(const ExchangePtr& ex);
  void send_stream(const ExchangePtr& ex, Response response);
  void run_deferred(const ExchangePtr& ex, const Router::Route& route);

  // --- file replies (file_pump.cpp) ------------------------------------------------------------
  void send_file(const ExchangePtr& ex, const FileSpec& wanted, int status_override,
                 Headers extra);
  // Writes the next stretch of a file reply (literal pieces and at most one piece of the file)
  // and, once it has gone out, the one after it on the I/O thread.
  void pump_file(const std::shared_ptr<detail::FilePump>& pump,
                 rs::writable_items_container_t items);

  // --- dispatch (server.cpp) -------------------------------------------------------------------
  // Sends whatever the handler answered (on any thread: the write is handed to the I/O thread).
  void send_response(const ExchangePtr& ex, Response response);
  // Maps a failure to its reply.
  void send_error(const ExchangePtr& ex, std::exception_ptr error);
  // A reply from an exception handler: sent as it is; a failure while sending is the 500.
  void send_response_plain(const ExchangePtr& ex, Response r);
  void run_handler(const ExchangePtr& ex, const Router::Route& route);
  rs::request_handling_status_t handle(detail::RsHandle rreq);
  void serve_mount(const ExchangePtr& ex, const Router::Mount& mount, const std::string& rest);

  void post(std::function<void()> fn) {
    if (!running.load()) return;
    asio::post(core->io, std::move(fn));
  }

  // --- WebSocket (websocket_session.cpp) -------------------------------------------------------
  void handle_websocket(const ExchangePtr& ex, detail::RsHandle& rreq);
  void forget_socket(std::uint64_t id);
  // On the I/O thread while stopping: closes every open socket.
  void drop_all_sockets();
  std::size_t count_open_sockets() const;
};

}  // namespace morvat::http
