// One HTTP/1.1 connection on the I/O thread: the request is parsed (http_parser) straight from
// the read buffer, the route and every check are decided once when the headers are complete (so
// an oversized body is refused unread and "Expect: 100-continue" is answered at once), and the
// reply is written with plain non-blocking system calls, waiting for the socket only when it is
// full. Deadlines are checked by one periodic sweep instead of a timer per operation.
#include <fcntl.h>
#include <sys/socket.h>

#include <asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "core/error.hpp"
#include "core/huge_pages.hpp"
#include "core/json_paths.hpp"
#include "core/last_resort.hpp"
#include "core/memory_return.hpp"
#include "core/text.hpp"
#include "http/server_impl.hpp"

namespace morvat::http {

namespace detail {

namespace {

// Bytes read at a time while a request head or a small body arrives, and while a large body does.
constexpr std::size_t kReadSmall = 16 * 1024;
constexpr std::size_t kReadLarge = 256 * 1024;
// File bytes sent in one turn of the I/O thread before other connections get theirs.
constexpr std::uint64_t kFileTurn = 4u << 20;
// How long a closing connection keeps reading (and dropping) what the client still sends, so
// that the reply is not destroyed by a reset.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1u << 20;
thread_local bool io_thread_flag = false;

std::string peer_text(const asio::ip::address& address) {
  if (address.is_v6()) {
    auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  }
  return address.to_string();
}

Connection* self_of(http_parser* p) { return static_cast<Connection*>(p->data); }

// A parser callback's work: nothing may be thrown through the parser (C code, which cannot pass
// an exception on), so a shortage of memory stops the parse with a 503.
template <class Step>
int in_parser(int& parse_error, Step&& step) noexcept {
  try {
    return step();
  } catch (...) {
    last_resort::report("[http] reading a request");
    parse_error = 503;
    return -1;
  }
}

// The reply of a request that could not be answered for want of memory, made when the program is
// built: sending it needs none.
struct ShortageReply {
  char bytes[256] = {};
  std::size_t size = 0;

  constexpr void add(std::string_view part) {
    for (const char c : part) bytes[size++] = c;
  }
  constexpr void add_number(std::size_t n) {
    char digits[20] = {};
    std::size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n != 0);
    while (count > 0) bytes[size++] = digits[--count];
  }
};

constexpr ShortageReply make_shortage_reply() {
  constexpr std::string_view open = "{\"detail\":\"";
  constexpr std::string_view detail = kNoThreadForWork;
  constexpr std::string_view end = "\"}";
  ShortageReply r;
  r.add("HTTP/1.1 503 Service Unavailable\r\ncontent-type: application/json\r\ncontent-length: ");
  r.add_number(open.size() + detail.size() + end.size());
  r.add("\r\nconnection: close\r\n\r\n");
  r.add(open);
  r.add(detail);
  r.add(end);
  return r;
}

constexpr ShortageReply kShortageReply = make_shortage_reply();

// Best effort, without allocating: what the client sent is dropped (a close with unread bytes
// would reset the connection and lose the reply), then the 503 goes out and the sending side
// closes.
void send_shortage_reply(int fd) noexcept {
  char drop[4096];
  for (int i = 0; i < 64 && ::recv(fd, drop, sizeof drop, MSG_DONTWAIT) > 0; ++i) {
  }
  for (std::size_t sent = 0; sent < kShortageReply.size;) {
    const ssize_t n = ::send(fd, kShortageReply.bytes + sent, kShortageReply.size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::shutdown(fd, SHUT_WR);
}

constexpr const char* kBadHost = "Missing or invalid Host header";

bool single_host(const Headers& headers) {
  const std::vector<std::string> hosts = headers.all("host");
  return hosts.size() == 1 && !text::trim(hosts.front()).empty();
}

// The path of a request target: percent-decoded, invalid UTF-8 replaced. Plain ASCII paths (the
// usual case) are taken as they are.
std::string decode_path(std::string_view raw) {
  bool plain = true;
  for (char c : raw)
    if (c == '%' || static_cast<unsigned char>(c) >= 0x80) {
      plain = false;
      break;
    }
  if (plain) return std::string(raw);
  return text::sanitize_utf8(text::percent_decode(raw));
}

}  // namespace

bool on_io_thread() noexcept { return io_thread_flag; }
void mark_io_thread() noexcept { io_thread_flag = true; }

void close_on_exec(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

ConnectionSlot::~ConnectionSlot() {
  place_.reset();
  // Short of memory to wake the paused accept, the next sweep does.
  last_resort::attempt("[http] giving a connection slot back", [&] {
    if (auto server = server_.lock()) server->slot_given_back();
  });
}

Connection::Connection(std::shared_ptr<Server::Impl> server, asio::ip::tcp::socket socket,
                       std::unique_ptr<ConnectionSlot> slot)
    : server_(std::move(server)), socket_(std::move(socket)), slot_(std::move(slot)) {
  asio::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  socket_.native_non_blocking(true, ec);
  peer_ = socket_.remote_endpoint(ec);
  peer_text_ = peer_text(peer_.address());
  http_parser_init(&parser_, HTTP_REQUEST);
  parser_.data = this;
}

Connection::~Connection() = default;

const http_parser_settings& Connection::settings() {
  static const http_parser_settings s = [] {
    http_parser_settings v;
    http_parser_settings_init(&v);
    v.on_message_begin = &Connection::cb_message_begin;
    v.on_url = &Connection::cb_url;
    v.on_header_field = &Connection::cb_header_field;
    v.on_header_value = &Connection::cb_header_value;
    v.on_headers_complete = &Connection::cb_headers_complete;
    v.on_body = &Connection::cb_body;
    v.on_message_complete = &Connection::cb_message_complete;
    return v;
  }();
  return s;
}

void Connection::start() {
  server_->connections.emplace(this, weak_from_this());
  const auto now = Clock::now();
  read_deadline_ = now + server_->config.limits.read_timeout;
  first_headers_deadline_ = now + server_->config.limits.first_request_timeout;
  read_more();
}

// ----- reading ---------------------------------------------------------------------------------

void Connection::read_more() {
  if (reading_ || state_ == State::Closed) return;
  // Keep the unparsed bytes (and, while the headers arrive, the head they belong to) at the front.
  std::size_t keep_from = parsed_;
  if (in_headers_ && !fields_.empty()) keep_from = std::min(keep_from, fields_.front().name_at);
  const std::size_t want = body_.capacity() > kReadLarge ? kReadLarge : kReadSmall;
  if (keep_from > 0 && (in_.capacity() - in_.size() < want || keep_from == in_.size())) {
    in_.erase_front(keep_from);
    parsed_ -= keep_from;
    for (auto& f : fields_) {
      f.name_at -= keep_from;
      f.value_at -= keep_from;
    }
  }
  const std::size_t used = in_.size();
  if (in_.capacity() - used < want) in_.reserve(used + want);
  reading_ = true;
  auto self = shared_from_this();
  socket_.async_read_some(asio::buffer(in_.data() + used, in_.capacity() - used),
                          [self, used](const asio::error_code& ec, std::size_t n) {
                            if (!ec) self->in_.set_size(used + n);
                            self->guarded([&] { self->on_read(ec, n); });
                          });
}

void Connection::on_read(const asio::error_code& ec, std::size_t n) {
  reading_ = false;
  if (state_ == State::Closed) return;
  if (ec || n == 0) {
    close();  // the client closed or the connection failed
    return;
  }
  if (lingering_) {
    lingered_ += n;
    in_.clear();
    parsed_ = 0;
    if (lingered_ > kLingerBytes) {
      close();
      return;
    }
    read_more();
    return;
  }
  parse();
}

void Connection::parse() {
  if (parsed_ < in_.size()) {
    const std::size_t used =
        http_parser_execute(&parser_, &settings(), in_.data() + parsed_, in_.size() - parsed_);
    parsed_ += used;
    const auto err = HTTP_PARSER_ERRNO(&parser_);
    if (message_done_) {
      message_done_ = false;
      message_complete();
      return;
    }
    if (err != HPE_OK) {
      refuse_unparsable(parse_error_ ? parse_error_ : 400);
      return;
    }
  }
  if (state_ == State::Reading) read_more();
}

int Connection::cb_message_begin(http_parser* p) {
  Connection* c = self_of(p);
  c->fields_.clear();  // nothing here allocates
  c->target_.clear();
  c->body_.clear();
  c->in_headers_ = true;
  c->last_was_value_ = true;
  c->parse_error_ = 0;
  return 0;
}

int Connection::cb_url(http_parser* p, const char* at, std::size_t n) {
  Connection* c = self_of(p);
  if (c->target_.size() + n > c->server_->config.limits.max_url) {
    c->parse_error_ = 414;
    return -1;
  }
  return in_parser(c->parse_error_, [&] {
    c->target_.append(at, n);
    return 0;
  });
}

int Connection::cb_header_field(http_parser* p, const char* at, std::size_t n) {
  Connection* c = self_of(p);
  if (!c->in_headers_) return 0;  // trailer fields of a chunked body are not kept
  const auto& limits = c->server_->config.limits;
  const std::size_t offset = static_cast<std::size_t>(at - c->in_.data());
  if (c->last_was_value_) {
    if (c->fields_.size() >= limits.max_header_count) {
      c->parse_error_ = 431;
      return -1;
    }
    if (in_parser(c->parse_error_, [&] {
          c->fields_.push_back(FieldRef{offset, n, offset, 0});
          return 0;
        }) != 0)
      return -1;
    c->last_was_value_ = false;
  } else {
    c->fields_.back().name_len += n;  // the rest of a name split across two reads
  }
  if (c->fields_.back().name_len > limits.max_header_name) {
    c->parse_error_ = 431;
    return -1;
  }
  return 0;
}

int Connection::cb_header_value(http_parser* p, const char* at, std::size_t n) {
  Connection* c = self_of(p);
  if (!c->in_headers_) return 0;
  FieldRef& f = c->fields_.back();
  if (!c->last_was_value_) {
    f.value_at = static_cast<std::size_t>(at - c->in_.data());
    f.value_len = n;
    c->last_was_value_ = true;
  } else {
    f.value_len += n;
  }
  if (f.value_len > c->server_->config.limits.max_header_value) {
    c->parse_error_ = 431;
    return -1;
  }
  return 0;
}

int Connection::cb_headers_complete(http_parser* p) {
  Connection* c = self_of(p);
  c->in_headers_ = false;
  try {
    return c->headers_complete();
  } catch (const std::bad_alloc&) {
    last_resort::report("[http] reading a request");
    c->parse_error_ = 503;
    return -1;
  } catch (...) {
    last_resort::report("[http] reading a request failed");
    c->parse_error_ = 500;
    return -1;
  }
}

int Connection::cb_body(http_parser* p, const char* at, std::size_t n) {
  Connection* c = self_of(p);
  if (c->body_.size() + n > c->exchange_->plan.body_cap) {
    c->parse_error_ = 413;  // a chunked body that grew past its cap
    return -1;
  }
  return in_parser(c->parse_error_, [&] {
    c->body_.append(at, n);
    return 0;
  });
}

int Connection::cb_message_complete(http_parser* p) {
  Connection* c = self_of(p);
  c->message_done_ = true;
  http_parser_pause(p, 1);  // the next pipelined request waits for this reply
  return 0;
}

// The request line and headers are in: the request is built and decided. Returns 1 when its
// body is not to be read (refused before it was sent), else 0.
int Connection::headers_complete() {
  auto ex = std::make_shared<Exchange>();
  reply_begun_ = false;
  ex->core = server_->core;
  ex->connection = shared_from_this();
  ex->serial = ++serial_;
  ex->keep_alive = http_should_keep_alive(&parser_) != 0;
  ex->head = parser_.method == HTTP_HEAD;

  Request& req = ex->request;
  req.method = http_method_str(static_cast<http_method>(parser_.method));
  const std::string_view target = target_;
  const std::size_t fragment = std::min(target.find('#'), target.size());
  const std::size_t question = std::min(target.substr(0, fragment).find('?'), fragment);
  req.path = decode_path(target.substr(0, question));
  if (question < fragment)
    req.query_string = std::string(target.substr(question + 1, fragment - question - 1));
  req.target = target_;
  if (!req.query_string.empty()) req.query = Request::parse_query(req.query_string);
  HeaderList list;
  list.reserve(fields_.size());
  for (const FieldRef& f : fields_)
    list.emplace_back(std::string(in_.data() + f.name_at, f.name_len),
                      std::string(in_.data() + f.value_at, f.value_len));
  req.headers = Headers(std::move(list));
  req.peer_address = peer_text_;
  req.peer_port = peer_.port();

  server_->plan(*ex);
  exchange_ = ex;
  Plan& plan = ex->plan;
  if (parser_.upgrade && !plan.websocket) ex->keep_alive = false;  // another protocol follows
  // HTTP/1.1 needs exactly one non-empty Host (RFC 9112, 3.2); without it the request has no
  // origin of its own to hold pages against, so it is refused before anything else is decided.
  if (parser_.http_major == 1 && parser_.http_minor >= 1 && !single_host(ex->request.headers)) {
    plan = Plan{};
    plan.refusal = 400;
    plan.refusal_detail = kBadHost;
    plan.refusal_close = true;
    body_unread_ = true;
    return 1;
  }

  const bool chunked = (parser_.flags & F_CHUNKED) != 0;
  const bool declared = parser_.content_length != ULLONG_MAX && !chunked;
  const bool body_follows = chunked || (declared && parser_.content_length > 0);
  if (declared && parser_.content_length > plan.body_cap) {
    plan.refusal = 413;
    plan.refusal_detail = kBodyTooLarge;
    plan.refusal_close = true;
    plan.refusal_cors = true;
    body_unread_ = true;
    return 1;
  }
  if (body_follows) {
    const std::string* expect = ex->request.headers.find("expect");
    if (expect && text::iequals_ascii(text::trim(*expect), "100-continue") &&
        parser_.http_major == 1 && parser_.http_minor >= 1) {
      const bool runs = plan.refusal == 0 && !plan.websocket && !plan.preflight &&
                        plan.match.kind == Router::Match::Kind::Route;
      if (!runs) {
        // Answered from the headers alone; the client need not send the body.
        ex->keep_alive = false;
        body_unread_ = true;
        return 1;
      }
      OutItem go;
      go.bytes = "HTTP/1.1 100 Continue\r\n\r\n";
      enqueue(std::move(go));
    }
    // One buffer for the whole body and the JSON parser's padding: read once, parsed in place.
    if (declared) {
      body_.reserve(static_cast<std::size_t>(parser_.content_length) + json::kParsePadding);
      memory::advise_huge_pages(body_.data(), body_.capacity());
    }
  }
  return 0;
}

void Connection::message_complete() {
  state_ = State::Handling;
  handling_deadline_ = Clock::now() + server_->config.limits.handling_timeout;
  ExchangePtr ex = exchange_;
  if (!body_.empty()) {
    // A chunked body grew without a declared length: its padding may still be missing.
    if (body_.capacity() - body_.size() < json::kParsePadding) body_.reserve(body_.size() + json::kParsePadding);
    std::shared_ptr<std::string> owner;
    if (body_.size() >= memory::kReturnAfterBytes) {
      // What handling a body this large left in the malloc arenas (the parsed copies) goes back
      // to the system once the request is gone, instead of staying with the thread that ran it.
      owner = std::shared_ptr<std::string>(new std::string(std::move(body_)), [](std::string* s) {
        delete s;
        memory::return_free_pages();
      });
    } else {
      owner = std::make_shared<std::string>(std::move(body_));
    }
    ex->request.set_body(std::string_view(*owner), owner);
  }
  body_ = std::string();
  server_->dispatch(ex);
}

// A request that could not be read: the status, then the end of the connection.
void Connection::refuse_unparsable(int status) {
  state_ = State::Handling;
  if (exchange_ && !exchange_->started.load()) {
    server_->send_detail(exchange_, status, status == 413 ? kBodyTooLarge : reason_phrase(status),
                         true);
    return;
  }
  ++serial_;
  reply_begun_ = false;
  Headers headers;
  headers.set("content-type", "application/json");
  const std::string body = json::dump_compact(error_body(reason_phrase(status)));
  reply_begun_ = true;
  OutItem item;
  append_head(item.bytes, status, headers, false, body.size(), false);
  item.bytes += body;
  item.end = ReplyEnd::FinalClose;
  enqueue(std::move(item));
}

// ----- writing ---------------------------------------------------------------------------------

void Connection::send(std::uint64_t serial, std::string bytes, ReplyEnd end, WriteDone done) {
  if (serial != serial_ || state_ != State::Handling) {
    if (done) done(false);
    return;
  }
  guarded([&] {
    OutItem item;
    item.bytes = std::move(bytes);
    item.end = end;
    item.done = std::move(done);
    reply_begun_ = true;
    enqueue(std::move(item));
  });
}

void Connection::send_file(std::uint64_t serial, std::string head, std::shared_ptr<FilePump> pump,
                           bool close) {
  if (serial != serial_ || state_ != State::Handling) return;
  guarded([&] {
    OutItem item;
    item.bytes = std::move(head);
    item.file = std::move(pump);
    item.end = close ? ReplyEnd::FinalClose : ReplyEnd::Final;
    reply_begun_ = true;
    enqueue(std::move(item));
  });
}

void Connection::abort(std::uint64_t serial) {
  if (serial != serial_) return;
  guarded([&] { close(); });
}

void Connection::give_up(std::uint64_t serial) noexcept {
  if (serial != serial_ || state_ != State::Handling) return;
  end_failed();
}

void Connection::failed_here() noexcept {
  last_resort::report("[http] a connection could not go on");
  end_failed();
}

// Nothing more can be done for the request at hand: a 503 when none of its reply went out (and a
// request had begun to arrive), then the end of the connection.
void Connection::end_failed() noexcept {
  if (state_ == State::Closed) return;
  const bool unanswered = !reply_begun_ && out_.empty() && !lingering_ && !writing_ &&
                          (state_ == State::Handling || in_.size() > 0);
  if (exchange_) exchange_->started.store(true);  // nothing else answers it now
  if (unanswered) send_shortage_reply(socket_.native_handle());
  last_resort::attempt("[http] closing a connection", [&] { close(); });
}

void Connection::enqueue(OutItem item) {
  if (state_ == State::Closed) {
    if (item.done) item.done(false);
    return;
  }
  try {
    out_.push_back(std::move(item));
  } catch (...) {
    if (item.done) item.done(false);  // never queued: told here, as close() tells the queued ones
    throw;
  }
  flush();
}

void Connection::flush() {
  if (writing_ || state_ == State::Closed) return;
  const int fd = socket_.native_handle();
  std::uint64_t budget = kFileTurn;
  while (!out_.empty()) {
    OutItem& item = out_.front();
    while (item.sent < item.bytes.size()) {
      const int flags = MSG_NOSIGNAL | (item.file ? MSG_MORE : 0);
      const ssize_t n =
          ::send(fd, item.bytes.data() + item.sent, item.bytes.size() - item.sent, flags);
      if (n >= 0) {
        item.sent += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_writable();
        return;
      }
      close();  // the client has gone
      return;
    }
    if (item.file) {
      switch (item.file->send(fd, budget)) {
        case FilePump::Step::Done:
          item.file.reset();
          break;
        case FilePump::Step::Blocked:
          wait_writable();
          return;
        case FilePump::Step::Yield: {
          // Other connections get their turn; this one goes on right after.
          writing_ = true;
          auto self = shared_from_this();
          try {
            asio::post(socket_.get_executor(), [self] {
              self->writing_ = false;
              self->guarded([&] { self->flush(); });
            });
          } catch (...) {
            writing_ = false;
            throw;
          }
          return;
        }
        case FilePump::Step::Failed:
          close();
          return;
      }
    }
    OutItem sent = std::move(item);
    out_.pop_front();
    if (sent.done) sent.done(true);
    if (state_ == State::Closed) return;
    if (sent.end != ReplyEnd::More) {
      reply_done(sent.end == ReplyEnd::FinalClose);
      return;
    }
  }
}

void Connection::wait_writable() {
  writing_ = true;
  write_deadline_ = Clock::now() + server_->config.limits.write_timeout;
  auto self = shared_from_this();
  try {
    socket_.async_wait(asio::socket_base::wait_write, [self](const asio::error_code& ec) {
      self->writing_ = false;
      if (self->state_ == State::Closed) return;
      self->guarded([&] {
        if (ec) {
          self->close();
          return;
        }
        self->flush();
      });
    });
  } catch (...) {
    writing_ = false;
    throw;
  }
}

// The reply has gone out whole.
void Connection::reply_done(bool close_after) {
  exchange_.reset();
  if (close_after || state_ == State::Closed) {
    linger();
  } else {
    state_ = State::Reading;
    read_deadline_ = Clock::now() + server_->config.limits.read_timeout;
    http_parser_pause(&parser_, 0);
    parse();
  }
  server_->answer_ended();
}

// Ends the connection after a reply: no more is sent; what the client still sends is read and
// dropped for a moment, so the reply reaches it instead of being cut by a reset.
void Connection::linger() {
  if (state_ == State::Closed) return;
  asio::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) {
    close();
    return;
  }
  exchange_.reset();
  lingering_ = true;
  state_ = State::Reading;
  in_headers_ = false;
  fields_.clear();
  in_.clear();
  parsed_ = 0;
  body_ = std::string();
  read_deadline_ = Clock::now() + kLinger;
  read_more();
}

void Connection::close() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  if (exchange_) exchange_->mark_client_gone();
  asio::error_code ec;
  socket_.close(ec);
  // One by one (moving the queue away would allocate an empty one in its place).
  while (!out_.empty()) {
    OutItem item = std::move(out_.front());
    out_.pop_front();
    if (item.done) item.done(false);
  }
  exchange_.reset();
  server_->connections.erase(this);
  server_->answer_ended();
  // The slot stays until this object goes: work still answering the request (a deferred job, a
  // handler, a stream's producer) holds it through its exchange, so a client that leaves and
  // comes back never has more work running here than its connections allow.
}

void Connection::watch_client(std::uint64_t serial) {
  // Once per request: a deferred reply that turns into a stream asks again.
  if (watched_serial_ == serial) return;
  watched_serial_ = serial;
  // Short of memory to watch, the reply still comes; only a client leaving early goes unseen.
  last_resort::attempt("[http] watching a client", [&] { arm_client_watch(serial); });
}

void Connection::arm_client_watch(std::uint64_t serial) {
  if (state_ != State::Handling || !exchange_ || exchange_->serial != serial) return;
  auto self = shared_from_this();
  socket_.async_wait(asio::socket_base::wait_read, [self, serial](const asio::error_code& ec) {
    if (self->state_ != State::Handling || !self->exchange_ || self->exchange_->serial != serial) return;
    self->guarded([&] {
      if (ec) {
        if (ec != asio::error::operation_aborted) self->close();
        return;
      }
      char byte = 0;
      const ssize_t n = ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;  // the next request: it waits for its turn
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        self->arm_client_watch(serial);
        return;
      }
      self->close();
    });
  });
}

void Connection::check_deadline(Clock::time_point now) {
  switch (state_) {
    case State::Reading:
      // serial_ counts the requests whose headers are in.
      if (now >= read_deadline_ || (serial_ == 0 && now >= first_headers_deadline_)) close();
      return;
    case State::Handling:
      if (exchange_ && exchange_->given_up.load()) {
        end_failed();
        return;
      }
      if ((writing_ && now >= write_deadline_) || now >= handling_deadline_) {
        if (writing_) std::fprintf(stderr, "[http] a client read nothing for too long\n");
        close();
      }
      return;
    case State::Closed:
      return;
  }
}

Connection::Takeover Connection::take_over() {
  Takeover t{std::move(socket_), std::move(slot_),
             std::string(in_.data() + parsed_, in_.size() - parsed_)};
  in_ = ReadBuffer();  // the session reads into its own
  state_ = State::Closed;
  exchange_.reset();
  server_->connections.erase(this);
  server_->answer_ended();
  return t;
}

}  // namespace detail

using namespace detail;

// ----- accepting and the time-out sweep ----------------------------------------------------------

void Server::Impl::accept_next() {
  if (!running.load() || accepting || !acceptor) return;
  // The count is read under the quota's lock, which a give-back takes before it resumes.
  const auto full = [this] { return slots.used() >= config.limits.max_connections; };
  if (accept_gate.pause_when_full(full)) return;
  std::weak_ptr<Impl> weak = weak_from_this();
  // The listener is waited on and the connection taken here, not by an asynchronous accept: that
  // makes the connection's socket before its handler runs, and a failure there (short of memory)
  // would skip the handler, and with it the next accept. Marked only once the wait is asked for:
  // one that could not be is asked again by keep_going().
  acceptor->async_wait(asio::socket_base::wait_read, [weak](const asio::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    self->accepting = false;
    if (!self->running.load() || !self->acceptor) return;
    if (ec == asio::error::operation_aborted) return;
    if (!ec) self->accept_one();
    self->accept_next();
  });
  accepting = true;
}

void Server::Impl::accept_one() {
  const int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return;
    // Out of descriptors or memory: the connection waits in the backlog while accepting pauses.
    const AcceptBackoff::Step step = accept_backoff.failed(std::strerror(errno), Clock::now());
    if (!step.line.empty()) std::fprintf(stderr, "%s\n", step.line.c_str());
    std::weak_ptr<Impl> weak = weak_from_this();
    auto timer = std::make_shared<asio::steady_timer>(core->io, step.pause);
    timer->async_wait([weak, timer](const asio::error_code&) {
      if (auto s = weak.lock()) {
        s->accepting = false;
        s->accept_next();
      }
    });
    accepting = true;  // paused: the timer goes on
    return;
  }
  // Short of memory for this connection: it is refused (503) and closed; the next one is
  // accepted as usual.
  bool owned = false;  // by `socket`, which then closes it
  try {
    if (const std::string line = accept_backoff.accepted(); !line.empty()) std::fprintf(stderr, "%s\n", line.c_str());
    asio::ip::tcp::socket socket(core->io);
    asio::error_code assign_ec;
    socket.assign(listen_protocol, fd, assign_ec);
    if (assign_ec) throw std::system_error(assign_ec);
    owned = true;
    try {
      take(socket);
    } catch (...) {
      if (socket.is_open()) send_shortage_reply(socket.native_handle());
      throw;
    }
  } catch (...) {
    last_resort::report("[http] a connection could not be taken");
    if (!owned) {
      send_shortage_reply(fd);
      ::close(fd);
    }
  }
}

void Server::Impl::take(asio::ip::tcp::socket& socket) {
  asio::error_code peer_ec;
  const auto peer = socket.remote_endpoint(peer_ec);
  auto place = slots.take(peer_ec ? std::string_view("?") : std::string_view(peer_text(peer.address())));
  if (!place) {
    asio::error_code ignored;
    socket.close(ignored);
    return;
  }
  auto slot = std::make_unique<ConnectionSlot>(weak_from_this(), std::move(*place));
  auto conn = std::make_shared<Connection>(shared_from_this(), std::move(socket), std::move(slot));
  conn->guarded([&] { conn->start(); });
}

bool Server::Impl::keep_going() noexcept {
  if (!running.load() || stopping.load()) return true;
  bool going = true;
  if (!sweep_armed) going = last_resort::attempt("[http] re-arming the time-out sweep", [&] { schedule_sweep(); });
  // Not while paused for a slot: the give-back's wake-up resumes it (or, when that could not be
  // posted, the pause was taken back and this finds none).
  if (!accepting && !accept_gate.paused())
    going = last_resort::attempt("[http] accepting again", [&] { accept_next(); }) && going;
  return going;
}

void Server::Impl::keep_going_while_short() noexcept {
  // Nothing else would wake this thread: it waits here until memory is back.
  for (int wait_ms = 1; !keep_going(); wait_ms = std::min(2 * wait_ms, 100))
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
}

namespace {

// How often deadlines are checked: a quarter of the shortest time-out, between 10 ms and 1 s.
std::chrono::milliseconds sweep_interval(const ServerLimits& lim) {
  const auto shortest =
      std::min({lim.read_timeout, lim.first_request_timeout, lim.write_timeout, lim.handling_timeout});
  return std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

}  // namespace

void Server::Impl::schedule_sweep() {
  if (!sweep_timer) return;
  sweep_timer->expires_after(sweep_interval(config.limits));
  std::weak_ptr<Impl> weak = weak_from_this();
  sweep_timer->async_wait([weak](const asio::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    self->sweep_armed = false;
    if (ec || !self->running.load()) return;
    last_resort::attempt("[http] the time-out sweep", [&] { self->sweep(); });
    // The sweep is also what brings back an accept that a shortage of memory stopped.
    self->keep_going_while_short();
  });
  sweep_armed = true;
}

void Server::Impl::slot_given_back() {
  if (accept_gate.resume()) {
    std::weak_ptr<Impl> weak = weak_from_this();
    asio::post(core->io, [weak] {
      if (auto s = weak.lock()) s->accept_next();
    });
  }
}

void Server::Impl::sweep() {
  const auto now = Clock::now();
  std::vector<std::shared_ptr<Connection>> live;
  live.reserve(connections.size());
  for (auto it = connections.begin(); it != connections.end();) {
    if (auto c = it->second.lock()) {
      live.push_back(std::move(c));
      ++it;
    } else {
      it = connections.erase(it);
    }
  }
  for (auto& c : live) c->check_deadline(now);
}

void Server::Impl::close_all_connections() {
  std::vector<std::shared_ptr<Connection>> live;
  for (auto& [raw, weak] : connections)
    if (auto c = weak.lock()) live.push_back(std::move(c));
  for (auto& c : live) c->close();
  connections.clear();
}

}  // namespace morvat::http
