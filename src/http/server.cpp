// The public Server, the checks every request passes, dispatch to routes and mounts, and the
// mapping of failures to replies. What a request asks for is decided once, from its request line
// and headers (`plan`), before its body is read; `dispatch` runs that decision once the body is in.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <utility>

#include "core/last_resort.hpp"
#include "core/storage_errors.hpp"
#include "core/text.hpp"
#include "http/static_mount.hpp"
#include "http/server_impl.hpp"
#include "platform/descriptors.hpp"

namespace morvat::http {

namespace detail {

bool header_has_token(const Headers& headers, std::string_view name, std::string_view token) {
  for (const auto& value : headers.all(name))
    for (const auto& part : text::split(value, ","))
      if (text::iequals_ascii(text::trim(part), token)) return true;
  return false;
}

}  // namespace detail

using namespace detail;

namespace {

namespace fs = std::filesystem;

// Characters kept as they are when a decoded path goes back into a Location header.
constexpr std::string_view kLocationSafe = "/:@!$&'()*+,;=~";
constexpr const char* kHostRefused = "Host not allowed";

bool is_safe_method(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

std::string location_for(const std::string& decoded_path, const std::string& query) {
  std::string loc = text::percent_encode(decoded_path, kLocationSafe);
  // "//host/..." would send the browser to another host; "/%2F" names the same path here.
  if (loc.starts_with("//")) loc.replace(0, 2, "/%2F");
  if (!query.empty()) loc += "?" + query;
  return loc;
}

void refuse(Plan& p, int status, std::string detail) {
  p.refusal = status;
  p.refusal_detail = std::move(detail);
}

}  // namespace

// ----- request handling ----------------------------------------------------------------------

void Server::Impl::plan(Exchange& ex) const {
  const Request& req = ex.request;
  Plan& p = ex.plan;
  p.websocket = header_has_token(req.headers, "upgrade", "websocket");
  req.context->peer_is_loopback = security::is_loopback_peer(req.peer_address);
  p.match = router.match(req.method, req.path, p.websocket);
  p.body_cap = config.limits.small_body;
  if (!p.websocket && p.match.kind == Router::Match::Kind::Route) {
    switch (router.routes()[p.match.index].options.body) {
      case BodyLimit::Upload:
      case BodyLimit::DataUrl: p.body_cap = config.limits.large_body; break;
      case BodyLimit::Small: break;
    }
  }
  const std::string* host = req.headers.find("host");
  if (!hosts.allows(host ? std::string_view(*host) : std::string_view())) {
    refuse(p, 403, kHostRefused);
    return;
  }
  // The request's own origin, worked out only for the requests that need it.
  std::optional<std::string> own;
  auto expected = [&]() -> const std::string& {
    if (!own) own = security::expected_origin(req);
    return *own;
  };
  if (const auto* origin = req.headers.find("origin");
      origin && !expected().empty() && security::origin_of(*origin) == expected())
    ex.cors_origin = *origin;
  // The handshake's own checks answer with the end of the connection (handle_websocket).
  if (p.websocket) return;
  // Cross-origin preflight: only the page's own origin is ever allowed.
  if (req.method == "OPTIONS" && req.headers.has("origin") &&
      req.headers.has("access-control-request-method")) {
    p.preflight = true;
    return;
  }
  // A route marked same-origin-only, or whose handler checks the origin, refuses a foreign page
  // itself, with its own detail.
  const bool own_origin_check = p.match.kind == Router::Match::Kind::Route &&
                                (router.routes()[p.match.index].options.same_origin_required ||
                                 router.routes()[p.match.index].options.handler_checks_origin);
  // Without an own origin (an HTTP/1.0 request without Host) no page is ours: the check still
  // runs and refuses every page.
  if (!is_safe_method(req.method) && !own_origin_check) {
    std::string source = security::source_origin(req);
    if (!source.empty() && (expected().empty() || source != expected())) {
      refuse(p, 403, kCrossOriginRefused);
      return;
    }
  }
  if (p.match.kind == Router::Match::Kind::Route) {
    const Router::Route& route = router.routes()[p.match.index];
    if (route.options.loopback_only && !security::is_loopback_peer(req.peer_address)) {
      refuse(p, 403, route.options.loopback_detail);
      return;
    }
    if (route.options.same_origin_required &&
        (expected().empty() || security::source_origin(req) != expected())) {
      refuse(p, 403, route.options.same_origin_detail);
      return;
    }
  }
}

void Server::Impl::dispatch(const ExchangePtr& ex) {
  Plan& p = ex->plan;
  if (stopping.load() || !running.load()) {
    // The stop has begun: nothing more is taken.
    send_detail(ex, 503, kStopping, true, false);
    return;
  }
  if (p.refusal) {
    // A body over its cap is refused before anything else, without cross-origin headers.
    const bool cors = p.refusal != 413;
    send_detail(ex, p.refusal, p.refusal_detail, p.refusal_close, cors);
    return;
  }
  Request& req = ex->request;
  try {
    if (p.websocket) {
      handle_websocket(ex);
      return;
    }
    if (p.preflight) {
      Headers h;
      h.set("content-type", "text/plain; charset=utf-8");
      if (req.headers.has("access-control-request-private-network")) {
        send_bytes(ex, 400, std::move(h), "Disallowed CORS private-network", false, false);
      } else if (ex->cors_origin.empty()) {
        send_bytes(ex, 403, std::move(h), "Disallowed CORS origin", false, false);
      } else {
        h.set("access-control-allow-methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
        h.set("access-control-max-age", "600");
        if (const auto* asked = req.headers.find("access-control-request-headers"))
          h.set("access-control-allow-headers", *asked);
        send_bytes(ex, 200, std::move(h), "OK");
      }
      return;
    }
    Router::Match& m = p.match;
    switch (m.kind) {
      case Router::Match::Kind::Route: {
        const Router::Route& route = router.routes()[m.index];
        req.path_params = std::move(m.params);
        const bool on_pool = route.options.run_on == RunOn::Pool;
        // A handler the pool cannot take (no thread could be started) never runs: 503.
        bool taken = true;
        if (route.deferred) {
          if (on_pool)
            taken = pool->submit([self = shared_from_this(), ex, &route] { self->run_deferred(ex, route); });
          else
            run_deferred(ex, route);
        } else if (on_pool) {
          taken = pool->submit([self = shared_from_this(), ex, &route] { self->run_handler(ex, route); });
        } else {
          run_handler(ex, route);
        }
        if (!taken) send_error(ex, std::make_exception_ptr(pool->refusal()));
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
        h.set("location", location_for(m.location, req.query_string));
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
}

void Server::Impl::send_response(const ExchangePtr& ex, Response response) {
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

void Server::Impl::send_error(const ExchangePtr& ex, std::exception_ptr error) noexcept {
  try {
    send_error_reply(ex, std::move(error));
  } catch (...) {
    // Short of memory even for the failure's reply: 503 or the end of the connection.
    last_resort::report("[http] answering a failure");
    give_up(ex);
  }
}

void Server::Impl::send_error_reply(const ExchangePtr& ex, std::exception_ptr error) {
  if (ex->stream_began.load()) {
    abort_connection(ex);
    return;
  }
  const Request& req = ex->request;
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
    // Items without "input": it may echo secrets, and it may be the whole (large) body, so it
    // is left out rather than copied and removed.
    Json errors = Json::array();
    for (const auto& item : e.items()) {
      if (!item.is_object()) {
        errors.push_back(item);
        continue;
      }
      Json copy = Json::object();
      for (auto it = item.begin(); it != item.end(); ++it)
        if (it.key() != "input") copy[it.key()] = it.value();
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
  } catch (const std::system_error& e) {
    // The storage failed (a full disk, no descriptor left): the client is told so, without the
    // machine's paths, which only the log line names.
    std::fprintf(stderr, "[http] %s %s failed: %s\n", req.method.c_str(), req.path.c_str(),
                 e.what());
    if (!files::is_storage_failure(e.code())) {
      send_internal_error(ex);
      return;
    }
    const Error reply = files::storage_error(
        e.code(), req.method == "GET" || req.method == "HEAD" ? files::StorageUse::Read : files::StorageUse::Write);
    Headers headers;
    headers.set("content-type", "application/json");
    send_bytes(ex, reply.status(), std::move(headers), json::dump_compact(error_body(reply.detail())));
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

void Server::Impl::send_response_plain(const ExchangePtr& ex, Response r) {
  try {
    send_response(ex, std::move(r));
  } catch (...) {
    send_internal_error(ex);
  }
}

void Server::Impl::run_handler(const ExchangePtr& ex, const Router::Route& route) noexcept {
  try {
    Response r = route.handler(ex->request);
    send_response(ex, std::move(r));
  } catch (...) {
    send_error(ex, std::current_exception());
  }
}

void Server::Impl::give_up(const ExchangePtr& ex) noexcept {
  ex->given_up.store(true);  // the sweep finds it when it cannot be handed over now
  if (on_io_thread()) {
    ex->connection->give_up(ex->serial);
    return;
  }
  last_resort::attempt("[http] giving a request up", [&] { post([ex] { ex->connection->give_up(ex->serial); }); });
}

void Server::Impl::serve_mount(const ExchangePtr& ex, const Router::Mount& mount,
                               const std::string& rest) {
  const Request& req = ex->request;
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
      if (!mount.options.pages.empty() && result.path.extension() == ".html") {
        std::error_code ec;
        const fs::path copy = mount.options.pages / result.path.filename();
        if (fs::equivalent(result.path.parent_path(), mount.options.root, ec) &&
            fs::is_regular_file(copy, ec))
          wanted.path = copy;
      }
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

// ----- Server --------------------------------------------------------------------------------

Server::Server(Router router, ServerConfig config)
    : impl_(std::make_shared<Impl>(std::move(router), std::move(config))) {}

Server::~Server() {
  stop();
  if (impl_->config.listener >= 0) ::close(std::exchange(impl_->config.listener, -1));  // never started
}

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

namespace {

// Runs `step` on the I/O thread and waits for it; nothing is allocated but the posted handler,
// which is asked for again while memory is short (for about two seconds). False when it could not
// be handed over.
template <class Step>
bool run_on_io(asio::io_context& io, Step step) noexcept {
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  } done;
  const auto handler = [&done, &step] {
    last_resort::attempt("[http] stopping", step);
    {
      std::lock_guard lock(done.mutex);
      done.done = true;
    }
    done.cv.notify_all();
  };
  for (int attempt = 0;; ++attempt) {
    try {
      asio::post(io, handler);
      break;
    } catch (...) {
      if (attempt == 2000) {
        last_resort::report("[http] stopping: nothing could be handed to the I/O thread");
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::unique_lock lock(done.mutex);
  done.cv.wait(lock, [&] { return done.done; });
  return true;
}

}  // namespace

void Server::start() {
  auto impl = impl_;
  if (impl->running.load() || impl->io_thread.joinable())
    throw std::logic_error("server already started");
  // The connections stay below what the process may open, with room for everything else.
  const std::uint64_t descriptors =
      impl->config.descriptor_limit != 0 ? impl->config.descriptor_limit : platform::descriptor_limit();
  if (descriptors != 0) {
    impl->config.limits = fit_to_descriptors(impl->config.limits, descriptors);
    impl->slots = PeerQuota(impl->quota_limits());
  }
  for (const auto& m : impl->router.mounts()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(m.options.root, ec))
      throw std::runtime_error("mount folder does not exist: " + m.options.root.string());
  }
  impl->pool = std::make_unique<OutsideCallExecutor>(std::max<std::size_t>(1, impl->config.pool_threads),
                                                     std::chrono::seconds(60), impl->config.start_thread);
  try {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(impl->config.address),
                                           impl->config.port);
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(impl->core->io);
    if (impl->config.listener >= 0) {
      // Listening since the start claimed the port; from here the acceptor owns it.
      acceptor->assign(endpoint.protocol(), std::exchange(impl->config.listener, -1));
    } else {
      acceptor->open(endpoint.protocol());
      close_on_exec(acceptor->native_handle());
      acceptor->set_option(asio::ip::tcp::acceptor::reuse_address(true));
      acceptor->bind(endpoint);
      acceptor->listen(asio::socket_base::max_listen_connections);
    }
    // Connections are taken with accept4(2) once the listener is readable (accept_next).
    acceptor->native_non_blocking(true);
    const asio::ip::tcp::endpoint bound = acceptor->local_endpoint();
    impl->bound_port.store(bound.port());
    impl->listen_protocol = bound.protocol();
    impl->acceptor = std::move(acceptor);
  } catch (...) {
    impl->pool.reset();
    throw;
  }
  impl->sweep_timer = std::make_unique<asio::steady_timer>(impl->core->io);

  std::promise<void> started;
  auto ready = started.get_future();
  auto io_loop = [impl] {
    mark_io_thread();
    // A peer that has gone makes sendfile(2) raise SIGPIPE on this thread: it stays pending here
    // (the call fails with EPIPE) instead of ending the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    auto guard = asio::make_work_guard(impl->core->io);
    for (;;) {
      try {
        impl->core->io.run();
        return;
      } catch (...) {
        // A callback that escaped its own handling (short of memory) must not end the server,
        // nor leave it deaf: the accept and the sweep are asked for again until they are.
        last_resort::report("[http] I/O thread");
      }
      impl->keep_going_while_short();
    }
  };
  try {
    impl->io_thread = start_named_thread(impl->config.start_thread, "morvat-http-io", std::move(io_loop));
  } catch (...) {
    // Nothing serves then: the port goes back at once.
    impl->sweep_timer.reset();
    impl->acceptor.reset();
    impl->pool.reset();
    throw;
  }
  asio::post(impl->core->io, [impl, &started] {
    try {
      // Accepting runs on this thread too, so no request is served before the hook returns.
      // Running already, so the hook may post work for later.
      impl->running.store(true);
      if (impl->startup) impl->startup();
      impl->accept_next();
      impl->schedule_sweep();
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

void Server::Impl::begin_stop_here() {
  asio::error_code ignored;
  // Gone, not only closed: an accept asked for later finds no acceptor instead of failing.
  if (acceptor) acceptor->close(ignored);
  acceptor.reset();
  for (auto& [raw, weak] : connections)
    if (auto c = weak.lock(); c && c->exchange_) c->exchange_->cut.store(true);
  answer_ended();
}

void Server::Impl::answer_ended() {
  if (!stopping.load()) return;
  for (auto& [raw, weak] : connections)
    if (auto c = weak.lock(); c && c->state_ == Connection::State::Handling) return;
  {
    std::lock_guard lock(answered_mutex);
    answered = true;
  }
  answered_cv.notify_all();
}

void Server::begin_stop() {
  auto impl = impl_;
  if (!impl->io_thread.joinable() || impl->stopping.exchange(true)) return;
  if (on_io_thread()) {
    impl->begin_stop_here();
    return;
  }
  // Short of memory even for that, the listener closes with the connections in stop().
  run_on_io(impl->core->io, [&impl] { impl->begin_stop_here(); });
}

void Server::stop() {
  auto impl = impl_;
  if (!impl->io_thread.joinable()) return;
  begin_stop();
  {
    // The replies of the work the stop cut are handed over first; a request still unanswered
    // when the wait ends is closed with its connection.
    std::unique_lock lock(impl->answered_mutex);
    impl->answered_cv.wait_for(lock, impl->config.limits.stop_answer_wait, [&] { return impl->answered; });
  }
  impl->running.store(false);
  const auto close_everything = [&impl] {
    asio::error_code ignored;
    if (impl->acceptor) impl->acceptor->close(ignored);
    if (impl->sweep_timer) impl->sweep_timer->cancel();
    last_resort::attempt("[http] closing the connections", [&] { impl->close_all_connections(); });
    last_resort::attempt("[http] closing the sockets", [&] { impl->drop_all_sockets(); });
  };
  const bool closed = run_on_io(impl->core->io, close_everything);
  if (impl->pool) impl->pool->stop();
  impl->core->io.stop();
  impl->io_thread.join();
  // What the I/O thread could not be handed is done here, now that it has ended.
  if (!closed) close_everything();
  // Run what the closing cancelled, so queued handlers let go of sockets and exchanges (which
  // hold the server) instead of keeping it alive in a cycle.
  try {
    impl->core->io.restart();
    impl->core->io.poll();
  } catch (...) {
    last_resort::report("[http] stopping");
  }
  impl->acceptor.reset();
  impl->sweep_timer.reset();
  {
    std::lock_guard lock(impl->stop_mutex);
    impl->stopped = true;
  }
  impl->stop_cv.notify_all();
}

void Server::wait() {
  // The waiter's own hold: once stop() has woken it, the Server object may go before this thread
  // looks at the state again.
  const std::shared_ptr<Impl> impl = impl_;
  std::unique_lock lock(impl->stop_mutex);
  impl->stop_cv.wait(lock, [&] { return impl->stopped; });
}

bool Server::running() const { return impl_->running.load(); }

std::uint16_t Server::port() const { return impl_->bound_port.load(); }

void Server::post(std::function<void()> fn) { impl_->post(std::move(fn)); }

bool Server::submit(std::function<void()> fn) { return impl_->pool && impl_->pool->submit(std::move(fn)); }

std::size_t Server::open_sockets() const { return impl_->count_open_sockets(); }

}  // namespace morvat::http
