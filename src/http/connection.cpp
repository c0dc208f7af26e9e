// Writing replies on a connection: whole replies from memory, chunked streams fed from a worker
// thread, and deferred replies completed later from any thread. Every reply is written as raw
// bytes through RESTinio's connection, so status lines, headers and no-body statuses are exactly
// what this engine decides.
#include <cstdio>

#include "core/text.hpp"
#include "http/server_impl.hpp"

namespace morvat::http {

namespace detail {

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

// ----- worker pool ---------------------------------------------------------------------------

WorkerPool::WorkerPool(std::size_t threads) {
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
}

void WorkerPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void WorkerPool::stop() {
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

void WorkerPool::run() {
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

}  // namespace detail

using namespace detail;

// ----- replies -------------------------------------------------------------------------------

void Server::Impl::write(const ExchangePtr& ex, rs::writable_items_container_t items, bool final,
                         bool close, rs::write_status_cb_t done) {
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

void Server::Impl::add_cors(const ExchangePtr& ex, Headers& headers) {
  if (ex->cors_origin.empty()) return;
  headers.set("access-control-allow-origin", ex->cors_origin);
  std::string vary = headers.get("vary");
  if (vary.empty())
    headers.set("vary", "Origin");
  else if (vary.find("Origin") == std::string::npos)
    headers.set("vary", vary + ", Origin");
}

void Server::Impl::send_bytes(const ExchangePtr& ex, int status, Headers headers, std::string body,
                              bool close, bool cors) {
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

void Server::Impl::send_json(const ExchangePtr& ex, int status, const Json& value,
                             HeaderList extra) {
  Headers headers(std::move(extra));
  headers.set("content-type", "application/json");
  send_bytes(ex, status, std::move(headers), json::dump_compact(value));
}

void Server::Impl::send_detail(const ExchangePtr& ex, int status, const std::string& detail,
                               bool close) {
  Headers headers;
  headers.set("content-type", "application/json");
  send_bytes(ex, status, std::move(headers), json::dump_compact(error_body(detail)), close);
}

void Server::Impl::send_internal_error(const ExchangePtr& ex) {
  Headers headers;
  headers.set("content-type", "text/plain; charset=utf-8");
  send_bytes(ex, 500, std::move(headers), "Internal Server Error", false, false);
}

void Server::Impl::abort_connection(const ExchangePtr& ex) { write(ex, {}, true, true); }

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

}  // namespace morvat::http
