// Replies from memory: whole replies, chunked streams fed from a producer thread, and deferred
// replies completed later from any thread. Every reply is written as raw bytes, so status lines,
// headers and no-body statuses are exactly what this engine decides. Replies may be started on
// any thread; the bytes are handed to the connection on the I/O thread.
#include <cstdio>

#include "core/last_resort.hpp"
#include "core/text.hpp"
#include "http/outside_calls.hpp"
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

namespace {

bool valid_header_text(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

void append_number(std::string& out, std::uint64_t n) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n);
  out.append(p, static_cast<std::size_t>(end - p));
}

}  // namespace

void append_head(std::string& out, int status, const Headers& headers, bool keep_alive,
                 std::optional<std::uint64_t> content_length, bool chunked) {
  out += "HTTP/1.1 ";
  append_number(out, static_cast<std::uint64_t>(status));
  out += ' ';
  out += reason_phrase(status);
  out += "\r\n";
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
  if (content_length) {
    out += "content-length: ";
    append_number(out, *content_length);
    out += "\r\n";
  }
  if (chunked) out += "transfer-encoding: chunked\r\n";
  out += keep_alive ? "connection: keep-alive\r\n\r\n" : "connection: close\r\n\r\n";
}

Json error_body(const Json& detail) {
  Json body = Json::object();
  body["detail"] = detail;
  return body;
}

}  // namespace detail

using namespace detail;

// ----- replies -------------------------------------------------------------------------------

void Server::Impl::write(const ExchangePtr& ex, std::string bytes, ReplyEnd end, WriteDone done) {
  if (on_io_thread()) {
    ex->connection->send(ex->serial, std::move(bytes), end, std::move(done));
    return;
  }
  post([ex, bytes = std::move(bytes), end, done = std::move(done)]() mutable {
    ex->connection->send(ex->serial, std::move(bytes), end, std::move(done));
  });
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

namespace {

// The failures that work the stop cut ends with, whatever it was waiting on and however its
// route words a failure (a cancelled upstream call, a tool or probe ended, a reply never sent).
bool failure_of_cut_work(int status) { return status == 500 || status == 502 || status == 503 || status == 504; }

// From this size on, a body in memory is sent apart from its head.
constexpr std::size_t kBodyApartFrom = 256 * 1024;

}  // namespace

void Server::Impl::send_bytes(const ExchangePtr& ex, int status, Headers headers, std::string body,
                              bool close, bool cors) {
  if (ex->started.exchange(true)) return;
  if (stopping.load() && failure_of_cut_work(status)) {
    // Once the stop has begun, a failure is the stop's: the client is told so, not a network or
    // generation failure that the stop's cut made.
    status = 503;
    headers = Headers();
    headers.set("content-type", "application/json");
    body = json::dump_compact(error_body(kStopping));
  }
  if (cors) add_cors(ex, headers);
  const bool keep = keeps(*ex) && !close;
  const bool no_body = status_has_no_body(status);
  std::optional<std::uint64_t> length;
  if (!no_body) length = body.size();
  const bool with_body = !no_body && !ex->head && !body.empty();
  const ReplyEnd end = keep ? ReplyEnd::Final : ReplyEnd::FinalClose;
  std::string out;
  // A large body goes out as it is after the head, never copied behind it (the connection
  // sends the pieces of one exchange in order).
  const bool apart = with_body && body.size() >= kBodyApartFrom;
  out.reserve(256 + (with_body && !apart ? body.size() : 0));
  append_head(out, status, headers, keep, length, false);
  if (apart) {
    write(ex, std::move(out), ReplyEnd::More);
    write(ex, std::move(body), end);
    return;
  }
  if (with_body) out += body;
  write(ex, std::move(out), end);
}

void Server::Impl::send_json(const ExchangePtr& ex, int status, const Json& value,
                             HeaderList extra) {
  Headers headers(std::move(extra));
  headers.set("content-type", "application/json");
  send_bytes(ex, status, std::move(headers), json::dump_compact(value));
}

void Server::Impl::send_detail(const ExchangePtr& ex, int status, const std::string& detail,
                               bool close, bool cors) {
  Headers headers;
  headers.set("content-type", "application/json");
  send_bytes(ex, status, std::move(headers), json::dump_compact(error_body(detail)), close, cors);
}

void Server::Impl::send_internal_error(const ExchangePtr& ex) {
  Headers headers;
  headers.set("content-type", "text/plain; charset=utf-8");
  send_bytes(ex, 500, std::move(headers), "Internal Server Error", false, false);
}

void Server::Impl::abort_connection(const ExchangePtr& ex) noexcept {
  if (on_io_thread()) {
    ex->connection->abort(ex->serial);
    return;
  }
  try {
    post([ex] { ex->connection->abort(ex->serial); });
  } catch (...) {
    // Short of memory to hand it over: the sweep ends the connection.
    ex->given_up.store(true);
  }
}

// ----- streams -------------------------------------------------------------------------------

namespace {

class ChunkSink final : public StreamSink {
 public:
  // With a declared length the body goes out as it is; without, in chunked framing.
  ChunkSink(std::shared_ptr<Server::Impl> server, ExchangePtr ex, std::optional<std::uint64_t> length = std::nullopt)
      : server_(std::move(server)), ex_(std::move(ex)), length_(length) {}

  bool write(std::string_view chunk) override {
    if (!server_->running.load()) ex_->mark_client_gone();  // the connections are closing
    if (ex_->client_gone.load()) return false;
    if (chunk.empty()) return true;
    if (length_) {
      if (chunk.size() > *length_ - sent_) {
        ex_->mark_client_gone();  // more than was declared: the reply cannot be completed
        return false;
      }
      sent_ += chunk.size();
      return write_and_wait(std::string(chunk));
    }
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    std::string framed;
    framed.reserve(chunk.size() + 32);
    framed = size_line;
    framed.append(chunk);
    framed += "\r\n";
    return write_and_wait(std::move(framed));
  }

  bool client_gone() const override { return ex_->client_gone.load(); }
  const std::atomic<bool>* gone_flag() const override { return &ex_->cut; }
  bool stopping() const override { return server_->stopping.load(); }

  // The declared length has been sent whole (always true for chunked replies).
  bool complete() const { return !length_ || sent_ == *length_; }

  bool write_and_wait(std::string bytes) {
    auto state = std::make_shared<WaitState>();
    server_->write(ex_, std::move(bytes), ReplyEnd::More, [state](bool ok) {
      {
        std::lock_guard lock(state->mutex);
        state->done = true;
        state->failed = !ok;
      }
      state->cv.notify_all();
    });
    std::unique_lock lock(state->mutex);
    // A stopping server does not wait for a client that reads nothing.
    while (!state->cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return state->done; })) {
      if (!server_->running.load()) {
        ex_->mark_client_gone();
        return false;
      }
    }
    if (state->failed) ex_->mark_client_gone();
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
  std::optional<std::uint64_t> length_;
  std::uint64_t sent_ = 0;
};

// Between the thread that hands a stream over and its producer: the producer starts only once
// the head has gone out ahead of it, or not at all.
class StreamGate {
 public:
  void open(bool go) {
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::Waiting) return;
      state_ = go ? State::Go : State::Shut;
    }
    cv_.notify_all();
  }
  // True once the head is out; false when the reply became something else.
  bool wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return state_ != State::Waiting; });
    return state_ == State::Go;
  }

 private:
  enum class State { Waiting, Go, Shut };
  std::mutex mutex_;
  std::condition_variable cv_;
  State state_ = State::Waiting;
};

}  // namespace

void Server::Impl::send_stream(const ExchangePtr& ex, Response response) {
  if (ex->started.load()) return;
  Headers headers = std::move(response.headers);
  add_cors(ex, headers);
  std::string head;
  const std::optional<std::uint64_t> length = response.stream_length;
  append_head(head, response.status, headers, keeps(*ex), length, !length);

  auto gate = std::make_shared<StreamGate>();
  auto job = [self = shared_from_this(), ex, gate, producer = std::move(response.producer), length]() mutable {
    if (!gate->wait()) return;
    ChunkSink sink(self, ex, length);
    if (!self->running.load() || sink.client_gone()) {
      self->abort_connection(ex);
      return;
    }
    try {
      if (producer) producer(sink);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[http] stream %s failed: %s\n", ex->request.path.c_str(), e.what());
      self->abort_connection(ex);
      return;
    } catch (...) {
      std::fprintf(stderr, "[http] stream %s failed\n", ex->request.path.c_str());
      self->abort_connection(ex);
      return;
    }
    if (sink.client_gone() || !sink.complete()) {
      self->abort_connection(ex);
      return;
    }
    try {
      self->write(ex, length ? std::string() : std::string("0\r\n\r\n"),
                  self->keeps(*ex) ? ReplyEnd::Final : ReplyEnd::FinalClose);
    } catch (...) {
      last_resort::report("[http] ending a stream");
      self->abort_connection(ex);
    }
  };
  // The producer's thread first. Refused (no thread could be started, or the program stops):
  // nothing has gone out and the stream's opening has not run, so the refusal is the reply.
  OutsideCallExecutor& runner = response.producer_executor ? *response.producer_executor : *pool;
  if (!runner.submit(std::move(job))) {
    send_error(ex, std::make_exception_ptr(runner.refusal()));
    return;
  }
  try {
    if (response.stream_opening) response.stream_opening();
  } catch (...) {
    gate->open(false);
    send_error(ex, std::current_exception());
    return;
  }
  if (ex->started.exchange(true)) {
    gate->open(false);
    return;
  }
  ex->stream_began.store(true);
  // The head goes out now, even while the producer still waits for its thread to be free, and
  // the connection starts watching for the client leaving. The producer's bytes queue behind it.
  auto begin = [ex, head = std::move(head)]() mutable {
    ex->connection->send(ex->serial, std::move(head), ReplyEnd::More, [ex](bool sent) {
      if (!sent) ex->mark_client_gone();
    });
    ex->connection->watch_client(ex->serial);
  };
  if (on_io_thread())
    begin();
  else
    post(std::move(begin));
  gate->open(true);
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
                   exchange->request.method.c_str(), exchange->request.path.c_str());
      auto ex = exchange;
      try {
        s->post([w = server, ex] {
          if (auto s = w.lock()) s->send_internal_error(ex);
        });
      } catch (...) {
        s->give_up(ex);
      }
    }
  }
};

Request& Responder::request() const { return state_->exchange->request; }

bool Responder::done() const { return state_->done.load(); }

WorkPlace Responder::place() const { return WorkPlace(state_->exchange->connection); }

const std::atomic<bool>* Responder::gone_flag() const { return &state_->exchange->cut; }

void Responder::send(Response response) const {
  if (state_->done.exchange(true)) return;
  auto s = state_->server.lock();
  if (!s) return;
  auto ex = state_->exchange;
  try {
    if (response.kind == Response::Kind::File && !on_io_thread()) {
      // The file is looked at and opened here, as a pool route's would be, not on the I/O thread.
      s->send_response(ex, std::move(response));
      return;
    }
    auto shared = std::make_shared<Response>(std::move(response));
    s->post([w = state_->server, ex, shared] {
      if (auto s = w.lock()) s->send_response(ex, std::move(*shared));
    });
  } catch (...) {
    // Short of memory to hand the reply over: 503 or the end of the connection.
    last_resort::report("[http] handing a deferred reply over");
    s->give_up(ex);
  }
}

void Responder::fail(std::exception_ptr error) const {
  if (state_->done.exchange(true)) return;
  auto s = state_->server.lock();
  if (!s) return;
  auto ex = state_->exchange;
  try {
    s->post([w = state_->server, ex, error] {
      if (auto s = w.lock()) s->send_error(ex, error);
    });
  } catch (...) {
    last_resort::report("[http] handing a deferred failure over");
    s->give_up(ex);
  }
}

void Server::Impl::run_deferred(const ExchangePtr& ex, const Router::Route& route) noexcept {
  std::shared_ptr<Responder::State> state;
  try {
    state = std::make_shared<Responder::State>();
  } catch (...) {
    last_resort::report("[http] starting a deferred reply");
    give_up(ex);
    return;
  }
  state->server = weak_from_this();
  state->exchange = ex;
  Responder responder(state);
  // The reply may be long in coming: a client that leaves meanwhile is noticed (gone_flag()).
  if (on_io_thread()) {
    ex->connection->watch_client(ex->serial);
  } else {
    last_resort::attempt("[http] watching a client", [&] { post([ex] { ex->connection->watch_client(ex->serial); }); });
  }
  try {
    route.deferred(responder);
  } catch (...) {
    responder.fail(std::current_exception());
  }
}

}  // namespace morvat::http
