#pragma once
// The ordered registration list: routes, deferred routes, static mounts and WebSocket routes.
// Registration order is matching order. Matching itself is a pure function (`Router::match`).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/websocket.hpp"
#include "http/work_place.hpp"

namespace morvat::http {

// Where a handler runs.
enum class RunOn {
  Quick,  // on the I/O thread: must not block (no disk, child process or network)
  Pool,   // on the worker pool (40 threads; requests queue when all are busy)
};

// How large a request body the route accepts; larger ones get 413 before they are buffered.
enum class BodyLimit {
  Small,    // JSON and forms of ordinary routes (ServerLimits::small_body)
  Upload,   // file uploads (ServerLimits::large_body)
  DataUrl,  // JSON bodies carrying data URLs (ServerLimits::large_body)
};

struct RouteOptions {
  RunOn run_on = RunOn::Pool;
  BodyLimit body = BodyLimit::Small;
  // The peer must be exactly 127.0.0.1 or ::1 (also IPv4-mapped); else 403 with this detail.
  bool loopback_only = false;
  std::string loopback_detail = "仅限本机访问";
  // Origin (else Referer) must be present and name this server's scheme and host; else 403.
  bool same_origin_required = false;
  std::string same_origin_detail = "只允许从当前页面导入本地图片";
  // The handler refuses a foreign page itself (after validating its body, with its own detail):
  // the generic cross-origin refusal of writes is skipped.
  bool handler_checks_origin = false;
};

using Handler = std::function<Response(Request&)>;

// Completes a deferred reply, once, from any thread. Copies share one reply. When the last copy
// goes away unanswered the client gets the generic 500, so a request can never hang forever.
class Responder {
 public:
  struct State;
  explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}

  Request& request() const;
  // Sends the reply (a file is looked at and opened on the calling thread; a stream's head goes
  // out at once and its producer runs where the reply names). Later calls are ignored.
  void send(Response response) const;
  // Answers as if the handler had thrown `error` (HTTP error, validation error, other -> 500).
  void fail(std::exception_ptr error) const;
  bool done() const;
  // The connection slot this request holds, for work that goes on after the reply (a batch's
  // slots still running when it has answered): the slot stays taken while a copy lives.
  WorkPlace place() const;
  // Set once the client has gone (its connection closed) or the server's stop cuts the work;
  // the server watches the connection for that from the moment the handler starts. Work whose
  // only purpose is this reply may pass it as its outgoing requests' cancel flag.
  const std::atomic<bool>* gone_flag() const;

 private:
  std::shared_ptr<State> state_;
};

// Starts the work and returns at once; the reply comes later through the Responder. It runs on
// the I/O thread unless the route says Pool; a throw before it hands the Responder on is
// answered like a throwing handler. Deferred replies are not cut by a handling time-out.
using DeferredHandler = std::function<void(Responder)>;

struct MountOptions {
  std::filesystem::path root;  // must exist when the server starts
  bool html = false;           // index.html for folders, 307 to add "/", 404.html
  bool user_media = false;     // nosniff + sandbox; active content sent as attachment
  std::string name;
  // When set: a page (".html") directly in `root` is served from this folder instead when a
  // copy of it is there (a development build keeps its tagged start-up copies out of the
  // checkout this way).
  std::filesystem::path pages = {};
};

class Router {
 public:
  struct Route {
    std::vector<std::string> methods;
    std::string pattern;
    Handler handler;            // set for plain routes
    DeferredHandler deferred;   // set for deferred routes
    RouteOptions options;
  };
  struct Mount {
    std::string prefix;  // "/static"
    MountOptions options;
  };
  struct SocketRoute {
    std::string pattern;
    WebSocketHandlers handlers;
    RouteOptions options;
  };
  enum class EntryKind { Route, Mount, Socket };
  struct Entry {
    EntryKind kind;
    std::size_t index;  // into routes(), mounts() or sockets()
  };

  // Plain routes: `methods` like {"GET"} or {"GET", "POST"}; patterns with `{name}` (one or more
  // characters other than "/") and `{name:path}` (anything, also "/" or nothing).
  Router& add(std::vector<std::string> methods, std::string pattern, Handler handler,
              RouteOptions options = {});
  Router& get(std::string pattern, Handler h, RouteOptions o = {}) {
    return add({"GET"}, std::move(pattern), std::move(h), std::move(o));
  }
  Router& post(std::string pattern, Handler h, RouteOptions o = {}) {
    return add({"POST"}, std::move(pattern), std::move(h), std::move(o));
  }
  Router& put(std::string pattern, Handler h, RouteOptions o = {}) {
    return add({"PUT"}, std::move(pattern), std::move(h), std::move(o));
  }
  Router& patch(std::string pattern, Handler h, RouteOptions o = {}) {
    return add({"PATCH"}, std::move(pattern), std::move(h), std::move(o));
  }
  Router& del(std::string pattern, Handler h, RouteOptions o = {}) {
    return add({"DELETE"}, std::move(pattern), std::move(h), std::move(o));
  }
  // A route that replies later (routes that wait on upstreams for many minutes).
  Router& add_deferred(std::vector<std::string> methods, std::string pattern,
                       DeferredHandler handler, RouteOptions options = {});
  // A static folder under `prefix` ("/static"); serves GET and HEAD, other methods get 405.
  Router& mount(std::string prefix, MountOptions options);
  Router& websocket(std::string pattern, WebSocketHandlers handlers, RouteOptions options = {});

  const std::vector<Entry>& entries() const noexcept { return entries_; }
  const std::vector<Route>& routes() const noexcept { return routes_; }
  const std::vector<Mount>& mounts() const noexcept { return mounts_; }
  const std::vector<SocketRoute>& sockets() const noexcept { return sockets_; }

  // Outcome of matching one request.
  struct Match {
    enum class Kind { Route, Mount, Socket, MethodNotAllowed, Redirect, NotFound } kind;
    std::size_t index = 0;       // Route / Mount / Socket
    std::vector<std::pair<std::string, std::string>> params;  // Route / Socket
    std::string rest;            // Mount: the decoded path after "prefix/"
    std::string allow;           // MethodNotAllowed: "GET, POST"
    std::string location;        // Redirect: path with "/" added or removed (no query)
  };
  // `path` is already percent-decoded. HTTP requests see routes and mounts; a WebSocket
  // handshake (`websocket` true) sees WebSocket routes only.
  Match match(std::string_view method, std::string_view path, bool websocket = false) const;

  // Matches one pattern against a whole path; the captured parameters in pattern order.
  static std::optional<std::vector<std::pair<std::string, std::string>>> match_pattern(
      std::string_view pattern, std::string_view path);

  // A pattern split into literal text and parameters (compiled once at registration).
  struct PatternPart {
    bool param = false;
    bool rest = false;  // {name:path}
    std::string text;   // literal text or parameter name
  };

 private:
  std::vector<std::vector<PatternPart>> route_parts_;
  std::vector<std::vector<PatternPart>> socket_parts_;
  std::vector<Entry> entries_;
  std::vector<Route> routes_;
  std::vector<Mount> mounts_;
  std::vector<SocketRoute> sockets_;
};

}  // namespace morvat::http
