// The server engine over RESTinio: the public Server, the checks every request passes, dispatch
// to routes and mounts, and the mapping of failures to replies. RESTinio reads and parses
// requests on the I/O thread; replies are written by connection.cpp, file_pump.cpp and
// websocket_session.cpp.
#include <algorithm>
#include <cstdio>
#include <future>

#include "core/text.hpp"
#include "http/static_mount.hpp"
#include "http/server_impl.hpp"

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

std::string peer_text(const asio::ip::address& address) {
  if (address.is_v6()) {
    auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  }
  return address.to_string();
}

bool is_safe_method(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

}  // namespace

std::uint64_t Server::Impl::body_cap(std::string_view method, std::string_view target) const {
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

void Server::Impl::send_error(const ExchangePtr& ex, std::exception_ptr error) {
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

void Server::Impl::send_response_plain(const ExchangePtr& ex, Response r) {
  try {
    send_response(ex, std::move(r));
  } catch (...) {
    send_internal_error(ex);
  }
}

void Server::Impl::run_handler(const ExchangePtr& ex, const Router::Route& route) {
  try {
    Response r = route.handler(*ex->request);
    send_response(ex, std::move(r));
  } catch (...) {
    send_error(ex, std::current_exception());
  }
}

// ----- request handling ----------------------------------------------------------------------

namespace {
// Characters kept as they are when a decoded path goes back into a Location header.
constexpr std::string_view kLocationSafe = "/:@!$&'()*+,;=~";
constexpr const char* kHostRefused = "Host not allowed";
constexpr const char* kBodyTooLarge = "Request body too large";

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
    impl->drop_all_sockets();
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

std::size_t Server::open_sockets() const { return impl_->count_open_sockets(); }

}  // namespace morvat::http
