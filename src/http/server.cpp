// The server engine over RESTinio. RESTinio reads and parses requests on the I/O thread; every
// reply is written here as raw bytes through the connection, so status lines, headers, no-body
// statuses, file ranges and chunked streams are exactly what this file decides.
#include <fcntl.h>
#include <http_parser.h>
#include <unistd.h>

#include <restinio/all.hpp>
#include <restinio/utils/base64.hpp>
#include <restinio/utils/sha1.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/text.hpp"
#include "http/file_reply.hpp"
#include "http/mime.hpp"
#include "http/security.hpp"
#include "http/server.hpp"
#include "http/static_mount.hpp"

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

thread_local const BodyCapLookup* io_thread_owner = nullptr;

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

namespace {

using RsHandle = rs::request_handle_t;
using RsHandler = std::function<rs::request_handling_status_t(RsHandle)>;

// Bytes of a file read and written at a time. File replies are written from a buffer, not
// with RESTinio's sendfile: when its first send fails at once (a peer that has just reset, a
// socket closed because the next request could not be parsed) it completes inline and frees
// itself in mid-call.
constexpr std::uint64_t kFileChunk = 256 * 1024;

struct Traits : rs::traits_t<rs::asio_timer_manager_t, rs::null_logger_t, RsHandler,
                             rs::noop_strand_t> {
  using http_methods_mapper_t = detail::MethodsMapper;
  static constexpr bool use_connection_count_limiter = true;
};

using RsServer = rs::http_server_t<Traits>;
using RsConnection = rs::impl::connection_t<Traits>;

const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

bool valid_header_text(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

std::string status_line_and_headers(int status, const Headers& headers, bool keep_alive,
                                    std::optional<std::uint64_t> content_length, bool chunked) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  for (const auto& [name, value] : headers) {
    if (text::iequals_ascii(name, "content-length") || text::iequals_ascii(name, "connection") ||
        text::iequals_ascii(name, "transfer-encoding"))
      continue;
    // Header text from handlers never splits the reply.
    if (!valid_header_text(name) || !valid_header_text(value)) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (content_length) out += "content-length: " + std::to_string(*content_length) + "\r\n";
  if (chunked) out += "transfer-encoding: chunked\r\n";
  out += keep_alive ? "connection: keep-alive\r\n" : "connection: close\r\n";
  out += "\r\n";
  return out;
}

Json error_body(const Json& detail) {
  Json body = Json::object();
  body["detail"] = detail;
  return body;
}

std::string peer_text(const asio::ip::address& address) {
  if (address.is_v6()) {
    auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  }
  return address.to_string();
}

bool is_safe_method(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

// ----- worker pool ---------------------------------------------------------------------------

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
  }
  ~WorkerPool() { stop(); }
  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }
  void stop() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      if (stopping_ && workers_.empty()) return;
      stopping_ = true;
      dropped.swap(jobs_);
    }
    cv_.notify_all();
    for (auto& t : workers_)
      if (t.joinable()) t.join();
    workers_.clear();
    dropped.clear();  // queued requests are dropped with the server
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[http] worker job failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "[http] worker job failed\n");
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

}  // namespace

// ----- one request/reply exchange ------------------------------------------------------------

struct IoCore {
  asio::io_context io;
  std::unique_ptr<RsServer> server;  // declared after io: destroyed first
};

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

// A file reply in progress: the open file and what is left to send.
struct FilePump {
  ExchangePtr ex;
  std::string path;  // the request path, for log lines
  int fd = -1;
  std::vector<BodyPiece> pieces;
  std::size_t index = 0;             // the piece being sent
  std::uint64_t done_in_span = 0;    // bytes of that piece (a file stretch) already sent
  FilePump() = default;
  FilePump(const FilePump&) = delete;
  FilePump& operator=(const FilePump&) = delete;
  ~FilePump() {
    if (fd >= 0) ::close(fd);
  }
};

class WsSession;

struct Server::Impl : std::enable_shared_from_this<Server::Impl>, detail::BodyCapLookup {
  Router router;
  ServerConfig config;
  ValidationFormatter formatter = default_validation_text;
  std::vector<ExceptionHandler> exception_handlers;
  std::function<void()> startup;
  security::HostAllowList hosts;

  // Shared with sockets and exchanges that other code may still hold after the server stops:
  // their sockets and connection slots need the I/O context and RESTinio's acceptor alive.
  std::shared_ptr<IoCore> core = std::make_shared<IoCore>();
  std::thread io_thread;
  std::unique_ptr<WorkerPool> pool;
  std::atomic<bool> running{false};
  std::atomic<std::uint16_t> bound_port{0};
  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  bool stopped = false;

  std::mutex ws_mutex;
  std::unordered_map<std::uint64_t, std::weak_ptr<WsSession>> sockets;
  std::atomic<std::uint64_t> next_socket_id{1};

  Impl(Router r, ServerConfig c)
      : router(std::move(r)), config(std::move(c)), hosts(config.allowed_hosts) {}

  std::uint64_t body_cap(std::string_view method, std::string_view target) const override {
    std::string_view raw = target.substr(0, target.find('?'));
    std::string path = text::sanitize_utf8(text::percent_decode(raw));
    auto m = router.match(method, path);
    if (m.kind == Router::Match::Kind::Route) {
      switch (router.routes()[m.index].options.body) {
        case BodyLimit::Upload:
        case BodyLimit::DataUrl: return config.limits.large_body;
        case BodyLimit::Small: break;
      }
    }
    return config.limits.small_body;
  }

  // --- replies ---------------------------------------------------------------------------------

  void write(const ExchangePtr& ex, rs::writable_items_container_t items, bool final, bool close,
             rs::write_status_cb_t done = {}) {
    rs::write_group_t group{std::move(items)};
    if (done) group.after_write_notificator(std::move(done));
    ex->connection->write_response_parts(
        ex->request_id,
        rs::response_output_flags_t{
            final ? rs::response_parts_attr_t::final_parts
                  : rs::response_parts_attr_t::not_final_parts,
            close ? rs::response_connection_attr_t::connection_close
                  : rs::response_connection_attr_t::connection_keepalive},
        std::move(group));
  }

  void add_cors(const ExchangePtr& ex, Headers& headers) {
    if (ex->cors_origin.empty()) return;
    headers.set("access-control-allow-origin", ex->cors_origin);
    std::string vary = headers.get("vary");
    if (vary.empty())
      headers.set("vary", "Origin");
    else if (vary.find("Origin") == std::string::npos)
      headers.set("vary", vary + ", Origin");
  }

  // Sends a complete reply whose body is in memory.
  void send_bytes(const ExchangePtr& ex, int status, Headers headers, std::string body,
                  bool close = false, bool cors = true) {
    if (ex->started.exchange(true)) return;
    if (cors) add_cors(ex, headers);
    const bool keep = ex->keep_alive && !close;
    const bool no_body = status_has_no_body(status);
    std::optional<std::uint64_t> length;
    if (!no_body) length = body.size();
    rs::writable_items_container_t items;
    items.emplace_back(status_line_and_headers(status, headers, keep, length, false));
    if (!no_body && !ex->head && !body.empty()) items.emplace_back(std::move(body));
    write(ex, std::move(items), true, !keep);
  }

  void send_json(const ExchangePtr& ex, int status, const Json& value, HeaderList extra = {}) {
    Headers headers(std::move(extra));
    headers.set("content-type", "application/json");
    send_bytes(ex, status, std::move(headers), json::dump_compact(value));
  }

  void send_detail(const ExchangePtr& ex, int status, const std::string& detail,
                   bool close = false) {
    Headers headers;
    headers.set("content-type", "application/json");
    send_bytes(ex, status, std::move(headers), json::dump_compact(error_body(detail)), close);
  }

  // The last-resort reply: plain text, no cross-origin headers.
  void send_internal_error(const ExchangePtr& ex) {
    Headers headers;
    headers.set("content-type", "text/plain; charset=utf-8");
    send_bytes(ex, 500, std::move(headers), "Internal Server Error", false, false);
  }

  void abort_connection(const ExchangePtr& ex) {
    write(ex, {}, true, true);
  }

  void send_file(const ExchangePtr& ex, const FileSpec& wanted, int status_override,
                 Headers extra) {
    auto info = stat_file(wanted.path);
    if (!info) {
      send_detail(ex, 404, "Not Found");
      return;
    }
    const Request& req = *ex->request;
    RequestHeaders rh;
    rh.method = req.method;
    auto opt = [&](const char* name) -> std::optional<std::string> {
      if (const auto* v = req.headers.find(name)) return *v;
      return std::nullopt;
    };
    rh.range = opt("range");
    rh.if_range = opt("if-range");
    rh.if_none_match = opt("if-none-match");
    rh.if_modified_since = opt("if-modified-since");
    FileReplyOptions options;
    options.content_type = wanted.content_type;
    if (!wanted.download_name.empty()) options.download_name = wanted.download_name;
    options.disposition = wanted.disposition.empty() ? "attachment" : wanted.disposition;
    if (status_override) options.status = status_override;
    FilePlan plan = plan_file_reply(*info, rh, options);

    if (ex->started.exchange(true)) return;
    Headers headers(plan.headers);
    for (const auto& [k, v] : extra) headers.set(k, v);
    add_cors(ex, headers);
    std::optional<std::uint64_t> length;
    if (const auto* cl = headers.find("content-length")) length = std::stoull(*cl);
    rs::writable_items_container_t items;
    items.emplace_back(status_line_and_headers(plan.status, headers, ex->keep_alive, length, false));
    if (ex->head || plan.body.empty()) {
      write(ex, std::move(items), true, !ex->keep_alive);
      return;
    }
    auto pump = std::make_shared<FilePump>();
    pump->ex = ex;
    pump->path = req.path;
    pump->pieces = std::move(plan.body);
    pump->fd = ::open(info->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (pump->fd < 0) {
      // The file went away between the plan and the open: nothing can be sent.
      std::fprintf(stderr, "[http] file reply failed for %s: %s\n", req.path.c_str(),
                   std::strerror(errno));
      abort_connection(ex);
      return;
    }
    pump_file(pump, std::move(items));
  }

  // Writes the next stretch of a file reply (literal pieces and at most kFileChunk bytes of the
  // file) and, once it has gone out, the one after it on the I/O thread.
  void pump_file(const std::shared_ptr<FilePump>& pump, rs::writable_items_container_t items) {
    std::uint64_t budget = kFileChunk;
    while (pump->index < pump->pieces.size() && budget > 0) {
      auto& piece = pump->pieces[pump->index];
      if (auto* bytes = std::get_if<std::string>(&piece)) {
        if (!bytes->empty()) items.emplace_back(std::move(*bytes));
        ++pump->index;
        continue;
      }
      const FileSpan& span = std::get<FileSpan>(piece);
      const std::uint64_t want = std::min(span.length - pump->done_in_span, budget);
      std::string chunk(static_cast<std::size_t>(want), '\0');
      std::size_t got = 0;
      while (got < chunk.size()) {
        const auto at = static_cast<off_t>(span.offset + pump->done_in_span + got);
        const ssize_t n = ::pread(pump->fd, chunk.data() + got, chunk.size() - got, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // The file shrank or cannot be read: the promised length cannot come.
          std::fprintf(stderr, "[http] file reply failed for %s: the file changed\n",
                       pump->path.c_str());
          abort_connection(pump->ex);
          return;
        }
        got += static_cast<std::size_t>(n);
      }
      if (!chunk.empty()) items.emplace_back(std::move(chunk));
      budget -= want;
      pump->done_in_span += want;
      if (pump->done_in_span == span.length) {
        ++pump->index;
        pump->done_in_span = 0;
      }
    }
    if (pump->index == pump->pieces.size()) {
      write(pump->ex, std::move(items), true, !pump->ex->keep_alive);
      return;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    write(pump->ex, std::move(items), false, false, [weak, pump](const asio::error_code& ec) {
      if (ec) return;  // the connection is gone
      if (auto self = weak.lock())
        self->post([weak, pump] {
          if (auto s = weak.lock()) s->pump_file(pump, {});
        });
    });
  }

  void send_stream(const ExchangePtr& ex, Response response);

  // Sends whatever the handler answered (on any thread: the write is handed to the I/O thread).
  void send_response(const ExchangePtr& ex, Response response) {
    try {
      switch (response.kind) {
        case Response::Kind::Bytes: {
          auto status = response.status;
          send_bytes(ex, status, std::move(response.headers), std::move(response.body));
          return;
        }
        case Response::Kind::File:
          send_file(ex, response.file_spec, response.status == 200 ? 0 : response.status,
                    std::move(response.headers));
          return;
        case Response::Kind::Stream:
          send_stream(ex, std::move(response));
          return;
      }
    } catch (...) {
      send_error(ex, std::current_exception());
    }
  }

  // Maps a failure to its reply.
  void send_error(const ExchangePtr& ex, std::exception_ptr error) {
    if (ex->stream_began.load()) {
      abort_connection(ex);
      return;
    }
    const Request& req = *ex->request;
    for (const auto& handler : exception_handlers) {
      try {
        if (auto r = handler(req, error)) {
          send_response_plain(ex, std::move(*r));
          return;
        }
      } catch (...) {
        error = std::current_exception();  // the handler's own failure is mapped below
        break;
      }
    }
    try {
      std::rethrow_exception(error);
    } catch (const Error& e) {
      Headers headers(e.headers());
      if (status_has_no_body(e.status())) {
        send_bytes(ex, e.status(), std::move(headers), {});
      } else {
        headers.set("content-type", "application/json");
        send_bytes(ex, e.status(), std::move(headers), json::dump_compact(error_body(e.detail())));
      }
    } catch (const ValidationError& e) {
      Json errors = Json::array();
      for (const auto& item : e.items()) {
        Json copy = item;
        if (copy.is_object()) copy.erase("input");  // may echo secrets
        errors.push_back(std::move(copy));
      }
      std::string detail;
      try {
        detail = formatter ? formatter(e.items()) : default_validation_text(e.items());
      } catch (const std::exception&) {
        detail = default_validation_text(e.items());
      }
      Json body = Json::object();
      body["detail"] = detail;
      body["errors"] = std::move(errors);
      send_json(ex, 422, body);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[http] %s %s failed: %s\n", req.method.c_str(), req.path.c_str(),
                   e.what());
      send_internal_error(ex);
    } catch (...) {
      std::fprintf(stderr, "[http] %s %s failed: unknown exception\n", req.method.c_str(),
                   req.path.c_str());
      send_internal_error(ex);
    }
  }

  // A reply from an exception handler: sent as it is; a failure while sending is the 500.
  void send_response_plain(const ExchangePtr& ex, Response r) {
    try {
      send_response(ex, std::move(r));
    } catch (...) {
      send_internal_error(ex);
    }
  }

  // --- dispatch ------------------------------------------------------------------------------

  void run_handler(const ExchangePtr& ex, const Router::Route& route) {
    try {
      Response r = route.handler(*ex->request);
      send_response(ex, std::move(r));
    } catch (...) {
      send_error(ex, std::current_exception());
    }
  }

  void run_deferred(const ExchangePtr& ex, const Router::Route& route);

  rs::request_handling_status_t handle(RsHandle rreq);
  void handle_websocket(const ExchangePtr& ex, RsHandle& rreq);
  void serve_mount(const ExchangePtr& ex, const Router::Mount& mount, const std::string& rest);

  void post(std::function<void()> fn) {
    if (!running.load()) return;
    asio::post(core->io, std::move(fn));
  }

  void forget_socket(std::uint64_t id) {
    std::lock_guard lock(ws_mutex);
    sockets.erase(id);
  }
};

// ----- streams -------------------------------------------------------------------------------

namespace {

class ChunkSink final : public StreamSink {
 public:
  ChunkSink(std::shared_ptr<Server::Impl> server, ExchangePtr ex)
      : server_(std::move(server)), ex_(std::move(ex)) {}

  bool write(std::string_view chunk) override {
    if (!server_->running.load()) gone_.store(true);  // the server is stopping
    if (gone_.load()) return false;
    if (chunk.empty()) return true;
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    rs::writable_items_container_t items;
    std::string framed = size_line;
    framed.append(chunk);
    framed += "\r\n";
    items.emplace_back(std::move(framed));
    return write_and_wait(std::move(items), false);
  }

  bool client_gone() const override { return gone_.load(); }

  bool write_and_wait(rs::writable_items_container_t items, bool final) {
    auto state = std::make_shared<WaitState>();
    server_->write(ex_, std::move(items), final, final && !ex_->keep_alive,
                   [state](const asio::error_code& ec) {
                     {
                       std::lock_guard lock(state->mutex);
                       state->done = true;
                       state->failed = static_cast<bool>(ec);
                     }
                     state->cv.notify_all();
                   });
    std::unique_lock lock(state->mutex);
    // A stopping server does not wait for a client that reads nothing.
    while (!state->cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return state->done; })) {
      if (!server_->running.load()) {
        gone_.store(true);
        return false;
      }
    }
    if (state->failed) gone_.store(true);
    return !state->failed;
  }

 private:
  struct WaitState {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool failed = false;
  };
  std::shared_ptr<Server::Impl> server_;
  ExchangePtr ex_;
  std::atomic<bool> gone_{false};
};

}  // namespace

void Server::Impl::send_stream(const ExchangePtr& ex, Response response) {
  if (ex->started.exchange(true)) return;
  Headers headers = std::move(response.headers);
  add_cors(ex, headers);
  std::string head = status_line_and_headers(response.status, headers, ex->keep_alive,
                                             std::nullopt, true);
  auto self = shared_from_this();
  auto producer = std::move(response.producer);
  pool->submit([self, ex, head = std::move(head), producer = std::move(producer)]() mutable {
    ChunkSink sink(self, ex);
    rs::writable_items_container_t first;
    first.emplace_back(std::move(head));
    ex->stream_began.store(true);
    if (!sink.write_and_wait(std::move(first), false)) return;
    try {
      if (producer) producer(sink);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[http] stream %s failed: %s\n", ex->request->path.c_str(), e.what());
      self->abort_connection(ex);
      return;
    } catch (...) {
      std::fprintf(stderr, "[http] stream %s failed\n", ex->request->path.c_str());
      self->abort_connection(ex);
      return;
    }
    if (sink.client_gone()) {
      self->abort_connection(ex);
      return;
    }
    rs::writable_items_container_t last;
    last.emplace_back(std::string("0\r\n\r\n"));
    self->write(ex, std::move(last), true, !ex->keep_alive);
  });
}

// ----- deferred replies ----------------------------------------------------------------------

struct Responder::State {
  std::weak_ptr<Server::Impl> server;
  ExchangePtr exchange;
  std::atomic<bool> done{false};

  ~State() {
    if (done.load()) return;
    if (auto s = server.lock()) {
      std::fprintf(stderr, "[http] %s %s: deferred reply was never sent\n",
                   exchange->request->method.c_str(), exchange->request->path.c_str());
      auto ex = exchange;
      s->post([w = server, ex] {
        if (auto s = w.lock()) s->send_internal_error(ex);
      });
    }
  }
};

Request& Responder::request() const { return *state_->exchange->request; }

bool Responder::done() const { return state_->done.load(); }

void Responder::send(Response response) const {
  if (state_->done.exchange(true)) return;
  auto s = state_->server.lock();
  if (!s) return;
  auto ex = state_->exchange;
  auto shared = std::make_shared<Response>(std::move(response));
  s->post([w = state_->server, ex, shared] {
    if (auto s = w.lock()) s->send_response(ex, std::move(*shared));
  });
}

void Responder::fail(std::exception_ptr error) const {
  if (state_->done.exchange(true)) return;
  auto s = state_->server.lock();
  if (!s) return;
  auto ex = state_->exchange;
  s->post([w = state_->server, ex, error] {
    if (auto s = w.lock()) s->send_error(ex, error);
  });
}

void Server::Impl::run_deferred(const ExchangePtr& ex, const Router::Route& route) {
  auto state = std::make_shared<Responder::State>();
  state->server = weak_from_this();
  state->exchange = ex;
  Responder responder(state);
  try {
    route.deferred(responder);
  } catch (...) {
    responder.fail(std::current_exception());
  }
}

// ----- WebSocket -----------------------------------------------------------------------------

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
  using Monitor = rs::connection_count_limit_types<Traits>::lifetime_monitor_t;

  WsSession(std::weak_ptr<Server::Impl> server, std::shared_ptr<IoCore> core,
            asio::ip::tcp::socket socket, Monitor monitor, std::shared_ptr<Request> request,
            const WebSocketHandlers& handlers, std::uint64_t id)
      : server_(std::move(server)), core_(std::move(core)), socket_(std::move(socket)), monitor_(std::move(monitor)),
        request_(std::move(request)), handlers_(handlers), id_(id), timer_(socket_.get_executor()) {}

  bool send(std::string text) override {
    if (!open_.load()) return false;
    auto self = shared_from_this();
    if (!take_queue_slot()) {
      asio::post(socket_.get_executor(), [self] { self->drop(); });
      return false;
    }
    asio::post(socket_.get_executor(), [self, frame = ws_frame(0x1, text)]() mutable {
      self->enqueue(std::move(frame), false);
    });
    return true;
  }

  void close() override {
    if (!open_.load()) return;
    auto self = shared_from_this();
    asio::post(socket_.get_executor(), [self] { self->begin_close(1000); });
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
    read_more();
  }

  // On the I/O thread.
  void drop() {
    if (!open_.exchange(false)) return;
    asio::error_code ignored;
    timer_.cancel();
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    monitor_.reset();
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
                        self->write_next();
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
      self->in_.append(self->read_buf_.data(), n);
      if (self->parse_frames()) self->read_more();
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
  std::optional<Monitor> monitor_;  // the connection slot, given back when the socket drops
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

// ----- request handling ----------------------------------------------------------------------

namespace {
// Characters kept as they are when a decoded path goes back into a Location header.
constexpr std::string_view kLocationSafe = "/:@!$&'()*+,;=~";
constexpr const char* kHostRefused = "Host not allowed";
constexpr const char* kCrossOriginRefused = "Cross-origin request refused";
constexpr const char* kBodyTooLarge = "Request body too large";

bool header_has_token(const Headers& headers, std::string_view name, std::string_view token) {
  for (const auto& value : headers.all(name))
    for (const auto& part : text::split(value, ","))
      if (text::iequals_ascii(text::trim(part), token)) return true;
  return false;
}

std::string location_for(const std::string& decoded_path, const std::string& query) {
  std::string loc = text::percent_encode(decoded_path, kLocationSafe);
  // "//host/..." would send the browser to another host; "/%2F" names the same path here.
  if (loc.starts_with("//")) loc.replace(0, 2, "/%2F");
  if (!query.empty()) loc += "?" + query;
  return loc;
}
}  // namespace

rs::request_handling_status_t Server::Impl::handle(RsHandle rreq) {
  auto ex = std::make_shared<Exchange>();
  ex->core = core;
  ex->rs_request = rreq;
  ex->connection = rs::impl::access_req_connection(*rreq);
  ex->request_id = rreq->request_id();
  ex->keep_alive = rreq->header().should_keep_alive();

  auto req = std::make_shared<Request>();
  const auto& head = rreq->header();
  req->method = std::string(head.method().c_str());
  req->target = std::string(head.request_target());
  req->path = text::sanitize_utf8(text::percent_decode(std::string(head.path())));
  req->query_string = std::string(head.query());
  req->query = Request::parse_query(req->query_string);
  bool body_refused = false;
  head.for_each_field([&](const rs::http_header_field_t& field) {
    if (text::iequals_ascii(field.name(), detail::kRefusedField)) {
      body_refused = true;
      return;
    }
    if (text::iequals_ascii(field.name(), detail::kCapField)) return;
    req->headers.add(std::string(field.name()), std::string(field.value()));
  });
  req->set_body(std::string_view(rreq->body()), std::shared_ptr<const void>(rreq));
  req->peer_address = peer_text(rreq->remote_endpoint().address());
  req->peer_port = rreq->remote_endpoint().port();
  ex->request = req;
  ex->head = req->method == "HEAD";

  try {
    if (!running.load()) {
      // Only reached while stop() flushes the last handlers.
      send_detail(ex, 503, "Service Unavailable", true);
      return rs::request_accepted();
    }
    if (body_refused) {
      send_detail(ex, 413, kBodyTooLarge, true);
      return rs::request_accepted();
    }
    if (!hosts.allows(req->host())) {
      send_detail(ex, 403, kHostRefused);
      return rs::request_accepted();
    }
    const std::string expected = security::expected_origin(*req);
    if (const auto* origin = req->headers.find("origin");
        origin && !expected.empty() && security::origin_of(*origin) == expected)
      ex->cors_origin = *origin;

    if (header_has_token(req->headers, "upgrade", "websocket")) {
      handle_websocket(ex, rreq);
      return rs::request_accepted();
    }

    // Cross-origin preflight: only the page's own origin is ever allowed.
    if (req->method == "OPTIONS" && req->headers.has("origin") &&
        req->headers.has("access-control-request-method")) {
      Headers h;
      h.set("content-type", "text/plain; charset=utf-8");
      if (req->headers.has("access-control-request-private-network")) {
        send_bytes(ex, 400, std::move(h), "Disallowed CORS private-network", false, false);
      } else if (ex->cors_origin.empty()) {
        send_bytes(ex, 403, std::move(h), "Disallowed CORS origin", false, false);
      } else {
        h.set("access-control-allow-methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
        h.set("access-control-max-age", "600");
        if (const auto* asked = req->headers.find("access-control-request-headers"))
          h.set("access-control-allow-headers", *asked);
        send_bytes(ex, 200, std::move(h), "OK");
      }
      return rs::request_accepted();
    }

    if (!is_safe_method(req->method)) {
      std::string source = security::source_origin(*req);
      if (!source.empty() && !expected.empty() && source != expected) {
        send_detail(ex, 403, kCrossOriginRefused);
        return rs::request_accepted();
      }
    }

    auto m = router.match(req->method, req->path);
    switch (m.kind) {
      case Router::Match::Kind::Route: {
        const Router::Route& route = router.routes()[m.index];
        if (route.options.loopback_only && !security::is_loopback_peer(req->peer_address)) {
          send_detail(ex, 403, route.options.loopback_detail);
          break;
        }
        if (route.options.same_origin_required && !expected.empty() &&
            security::source_origin(*req) != expected) {
          send_detail(ex, 403, route.options.same_origin_detail);
          break;
        }
        req->path_params = std::move(m.params);
        auto self = shared_from_this();
        const bool on_pool = route.options.run_on == RunOn::Pool;
        if (route.deferred) {
          if (on_pool)
            pool->submit([self, ex, &route] { self->run_deferred(ex, route); });
          else
            run_deferred(ex, route);
        } else if (on_pool) {
          pool->submit([self, ex, &route] { self->run_handler(ex, route); });
        } else {
          run_handler(ex, route);
        }
        break;
      }
      case Router::Match::Kind::Mount:
        serve_mount(ex, router.mounts()[m.index], m.rest);
        break;
      case Router::Match::Kind::MethodNotAllowed:
        send_json(ex, 405, error_body("Method Not Allowed"), {{"allow", m.allow}});
        break;
      case Router::Match::Kind::Redirect: {
        Headers h;
        h.set("location", location_for(m.location, req->query_string));
        send_bytes(ex, 307, std::move(h), {});
        break;
      }
      case Router::Match::Kind::Socket:
      case Router::Match::Kind::NotFound:
        send_detail(ex, 404, "Not Found");
        break;
    }
  } catch (...) {
    send_error(ex, std::current_exception());
  }
  return rs::request_accepted();
}

void Server::Impl::serve_mount(const ExchangePtr& ex, const Router::Mount& mount,
                               const std::string& rest) {
  const Request& req = *ex->request;
  if (req.method != "GET" && req.method != "HEAD") {
    send_json(ex, 405, error_body("Method Not Allowed"), {{"allow", "GET, HEAD"}});
    return;
  }
  Headers extra;
  if (mount.options.user_media) {
    extra.set("x-content-type-options", "nosniff");
    extra.set("content-security-policy", "sandbox");
  }
  MountResult result = resolve_mount(MountConfig{mount.options.root, mount.options.html}, rest);
  switch (result.kind) {
    case MountKind::File: {
      FileSpec wanted;
      wanted.path = result.path;
      if (mount.options.user_media && is_active_content(result.path.filename().string())) {
        // Pages and scripts among user media must never run in this origin.
        wanted.download_name = result.path.filename().string();
        wanted.disposition = "attachment";
      }
      send_file(ex, wanted, 0, std::move(extra));
      return;
    }
    case MountKind::Page404: {
      FileSpec wanted;
      wanted.path = result.path;
      send_file(ex, wanted, 404, std::move(extra));
      return;
    }
    case MountKind::Redirect: {
      Headers h;
      h.set("location", location_for(req.path + "/", req.query_string));
      send_bytes(ex, 307, std::move(h), {});
      return;
    }
    case MountKind::Forbidden:
      send_detail(ex, 401, "Unauthorized");
      return;
    case MountKind::NotFound:
      send_detail(ex, 404, "Not Found");
      return;
  }
}

void Server::Impl::handle_websocket(const ExchangePtr& ex, RsHandle& rreq) {
  const Request& req = *ex->request;
  const std::string expected = security::expected_origin(req);
  const std::string source = security::source_origin(req);
  if (!source.empty() && !expected.empty() && source != expected) {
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
  auto m = router.match(req.method, req.path, true);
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
  ex->request->path_params = std::move(m.params);

  auto digest = rs::utils::sha1::make_digest(*key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  std::string accept = rs::utils::base64::encode(rs::utils::sha1::to_string(digest));
  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
      "sec-websocket-accept: " + accept + "\r\n\r\n";

  auto conn = std::move(rs::impl::access_req_connection(*rreq));
  ex->connection.reset();
  auto& con = dynamic_cast<RsConnection&>(*conn);
  auto internals = con.move_upgrade_internals();
  const std::uint64_t id = next_socket_id.fetch_add(1);
  auto session = std::make_shared<WsSession>(weak_from_this(), core, std::move(internals.m_socket),
                                             std::move(internals.m_lifetime_monitor),
                                             ex->request, route.handlers, id);
  {
    std::lock_guard lock(ws_mutex);
    sockets.emplace(id, session);
  }
  session->start(std::move(reply));
}

// ----- Server --------------------------------------------------------------------------------

Server::Server(Router router, ServerConfig config)
    : impl_(std::make_shared<Impl>(std::move(router), std::move(config))) {}

Server::~Server() { stop(); }

Router& Server::router() {
  if (impl_->running.load()) throw std::logic_error("routes cannot change while serving");
  return impl_->router;
}

void Server::set_validation_formatter(ValidationFormatter formatter) {
  impl_->formatter = std::move(formatter);
}

void Server::on_startup(std::function<void()> hook) { impl_->startup = std::move(hook); }

void Server::add_exception_handler(ExceptionHandler handler) {
  impl_->exception_handlers.push_back(std::move(handler));
}

void Server::start() {
  auto impl = impl_;
  if (impl->running.load() || impl->io_thread.joinable())
    throw std::logic_error("server already started");
  for (const auto& m : impl->router.mounts()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(m.options.root, ec))
      throw std::runtime_error("mount folder does not exist: " + m.options.root.string());
  }
  const auto& lim = impl->config.limits;
  impl->pool = std::make_unique<WorkerPool>(std::max<std::size_t>(1, impl->config.pool_threads));

  rs::server_settings_t<Traits> settings;
  settings.port(impl->config.port)
      .address(impl->config.address)
      .request_handler([raw = impl.get()](RsHandle r) { return raw->handle(std::move(r)); })
      .read_next_http_message_timelimit(lim.read_timeout)
      .write_http_response_timelimit(lim.write_timeout)
      .handle_request_timeout(lim.handling_timeout)
      .max_pipelined_requests(1)
      .max_parallel_connections(lim.max_connections)
      .incoming_http_msg_limits(rs::incoming_http_msg_limits_t{}
                                    .max_url_size(lim.max_url)
                                    .max_field_name_size(lim.max_header_name)
                                    .max_field_value_size(lim.max_header_value)
                                    .max_field_count(lim.max_header_count)
                                    .max_body_size(std::max(lim.small_body, lim.large_body)))
      .acceptor_options_setter([](rs::acceptor_options_t& options) {
        options.set_option(asio::ip::tcp::acceptor::reuse_address(true));
      })
      .acceptor_post_bind_hook([raw = impl.get()](asio::ip::tcp::acceptor& acceptor) {
        raw->bound_port.store(acceptor.local_endpoint().port());
      });
  impl->core->server = std::make_unique<RsServer>(rs::external_io_context(impl->core->io), std::move(settings));

  std::promise<void> started;
  auto ready = started.get_future();
  impl->io_thread = std::thread([impl] {
    detail::io_thread_owner = impl.get();
    auto guard = asio::make_work_guard(impl->core->io);
    for (;;) {
      try {
        impl->core->io.run();
        return;
      } catch (const std::exception& e) {
        // A callback that escaped its own handling must not end the server.
        std::fprintf(stderr, "[http] I/O thread: %s\n", e.what());
      }
    }
  });
  asio::post(impl->core->io, [impl, &started] {
    try {
      impl->core->server->open_sync();
      // Accepting runs on this thread too, so no request is served before the hook returns.
      // Running already, so the hook may post work for later.
      impl->running.store(true);
      if (impl->startup) impl->startup();
      started.set_value();
    } catch (...) {
      impl->running.store(false);
      started.set_exception(std::current_exception());
    }
  });
  try {
    ready.get();
  } catch (...) {
    stop();
    throw;
  }
}

void Server::stop() {
  auto impl = impl_;
  if (!impl->io_thread.joinable()) return;
  impl->running.store(false);
  std::promise<void> closed;
  auto done = closed.get_future();
  asio::post(impl->core->io, [impl, &closed] {
    try {
      impl->core->server->close_sync();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[http] closing the server: %s\n", e.what());
    }
    std::vector<std::shared_ptr<WsSession>> open;
    {
      std::lock_guard lock(impl->ws_mutex);
      for (auto& [id, weak] : impl->sockets)
        if (auto s = weak.lock()) open.push_back(std::move(s));
    }
    for (auto& s : open) s->drop();
    closed.set_value();
  });
  done.wait();
  if (impl->pool) impl->pool->stop();
  impl->core->io.stop();
  impl->io_thread.join();
  // Run what the closing cancelled, so queued handlers let go of sockets and exchanges (which
  // hold the server) instead of keeping it alive in a cycle.
  try {
    impl->core->io.restart();
    impl->core->io.poll();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[http] stopping: %s\n", e.what());
  }
  {
    std::lock_guard lock(impl->stop_mutex);
    impl->stopped = true;
  }
  impl->stop_cv.notify_all();
}

void Server::wait() {
  std::unique_lock lock(impl_->stop_mutex);
  impl_->stop_cv.wait(lock, [&] { return impl_->stopped; });
}

bool Server::running() const { return impl_->running.load(); }

std::uint16_t Server::port() const { return impl_->bound_port.load(); }

void Server::post(std::function<void()> fn) { impl_->post(std::move(fn)); }

void Server::submit(std::function<void()> fn) {
  if (impl_->pool) impl_->pool->submit(std::move(fn));
}

std::size_t Server::open_sockets() const {
  std::lock_guard lock(impl_->ws_mutex);
  std::size_t n = 0;
  for (const auto& [id, weak] : impl_->sockets)
    if (auto s = weak.lock(); s && s->is_open()) ++n;
  return n;
}

}  // namespace morvat::http
