#pragma once
// The HTTP server: one I/O thread (our own HTTP/1.1 over standalone Asio) that parses requests,
// runs quick handlers, the security checks and static mounts and sends every reply, plus a worker
// pool for blocking handlers. Error mapping, the validation formatter and exception handlers live here.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "http/binding.hpp"
#include "http/error.hpp"
#include "http/outside_calls.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace morvat::http {

struct ServerLimits {
  std::size_t small_body = 8u << 20;     // BodyLimit::Small
  std::size_t large_body = 256u << 20;   // BodyLimit::Upload and BodyLimit::DataUrl
  std::size_t max_url = 64u << 10;
  std::size_t max_header_name = 1u << 10;
  std::size_t max_header_value = 64u << 10;
  std::size_t max_header_count = 100;
  // HTTP connections and WebSockets alike; lowered at the start to what the process's descriptors
  // allow (fit_to_descriptors).
  std::size_t max_connections = 1024;
  // Of those, the slots only a loopback peer (this desktop) may take, so that another machine
  // filling the rest never locks the desktop out.
  std::size_t loopback_reserve = 64;
  // Open connections one address other than loopback may hold at once; more are closed on
  // accepting.
  std::size_t max_per_peer = 64;
  // From accepting a connection until its first request's headers are in, apart from the idle
  // time of a kept-alive connection: a peer that opens connections and sends nothing (or half a
  // request line) gives them up soon.
  std::chrono::milliseconds first_request_timeout{15000};
  // From the start of waiting for a request until it has been read whole, so also the idle
  // time-out of a kept-alive connection. Long enough for a 256 MiB upload over a slow LAN.
  std::chrono::milliseconds read_timeout{std::chrono::minutes(5)};
  // One write of a reply; a client that reads nothing for this long is dropped.
  std::chrono::milliseconds write_timeout{60000};
  // Last resort for a handler that never answers; deferred routes wait on upstreams for up to
  // 30 minutes, so this stays well above that.
  std::chrono::milliseconds handling_timeout{std::chrono::hours(2)};
  // At the stop: how long stop() waits for the requests taken before begin_stop() to be
  // answered (the work they wait on has been cut by then) before it closes their connections.
  std::chrono::milliseconds stop_answer_wait{1000};
};

// The sizing rule of the connection bound. Each connection may hold kDescriptorsPerConnection
// descriptors at once: its socket, and what its work opens meanwhile (an outside call's socket and
// its name lookup's pair, a child's pipes, a file it sends or stores). kDescriptorReserve stay for
// everything else: the program's own (the listener, the I/O thread's event descriptors, the logs it
// keeps open, libraries, the window) and the work that goes on after its reply. So
//   connections = min(wanted, (descriptors - kDescriptorReserve) / kDescriptorsPerConnection),
// and with fewer than kFewestConnections the program cannot serve.
inline constexpr std::uint64_t kDescriptorsPerConnection = 4;
inline constexpr std::uint64_t kDescriptorReserve = 256;
inline constexpr std::size_t kFewestConnections = 16;
// The least descriptor limit a server starts with.
inline constexpr std::uint64_t kFewestDescriptors = kDescriptorReserve + kDescriptorsPerConnection * kFewestConnections;

// The process may open too few descriptors to serve (Server::start, fit_to_descriptors).
struct DescriptorShortage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// `wanted` with the connection bound lowered to what `descriptors` allow, and the loopback reserve
// (at most half the bound) and a peer's share (at most what the reserve leaves) with it; as it is
// when the descriptors allow all of it. Throws DescriptorShortage below kFewestDescriptors.
ServerLimits fit_to_descriptors(ServerLimits wanted, std::uint64_t descriptors);

struct ServerConfig {
  std::string address = "0.0.0.0";   // all interfaces
  std::uint16_t port = 0;            // 0 = an ephemeral port (tests)
  // A socket already listening at address:port (the program's start claims its port before it
  // changes anything), which start() takes over instead of binding; the server closes it. -1:
  // start() binds.
  int listener = -1;
  std::size_t pool_threads = 40;
  ServerLimits limits;
  // Host names (besides loopback names and addresses, this machine's interface addresses and
  // its host name) that the Host header may name.
  std::vector<std::string> allowed_hosts;
  // How the server starts its threads, the I/O thread and the worker pool's (empty: std::thread);
  // tests make it fail.
  ThreadStart start_thread;
  // The descriptor limit the connection bound is fitted to; 0: the process's soft limit when the
  // server starts.
  std::uint64_t descriptor_limit = 0;
};

// Turns the items of a ValidationError into the "detail" text of the 422 reply.
using ValidationFormatter = std::function<std::string(const Json& items)>;
// Default: one "loc: msg" line per item ("body.name: Field required").
std::string default_validation_text(const Json& items);

class Server {
 public:
  Server(Router router, ServerConfig config);
  ~Server();  // stops and joins
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Before start() only.
  Router& router();
  void set_validation_formatter(ValidationFormatter formatter);
  // Runs once on the I/O thread after the socket is bound and before the first request is
  // accepted. A throw aborts start().
  void on_startup(std::function<void()> hook);
  // An exception handler for one error type, tried (in registration order) before the generic
  // mapping. The handler may itself throw an http::Error.
  template <class E>
  void on_exception(std::function<Response(const Request&, const E&)> handler) {
    add_exception_handler([h = std::move(handler)](const Request& req, std::exception_ptr ep)
                              -> std::optional<Response> {
      try {
        std::rethrow_exception(ep);
      } catch (const E& e) {
        return h(req, e);
      } catch (...) {
        return std::nullopt;
      }
    });
  }

  // Fits the connection bound to the descriptors, binds, starts the I/O thread and the pool, runs
  // the start-up hook; returns when requests are being accepted. Throws DescriptorShortage (before
  // anything is made) when the process may open too few descriptors to serve, and when the port
  // cannot be bound, the I/O thread cannot be started (http::ThreadStartError) or the hook fails;
  // the port is free again then.
  void start();
  // The stop's first step: the listener closes, a request read from now on is answered 503
  // "服务正在关闭" (kStopping), every reply ends its connection, a failure reply (500, 502, 503,
  // 504) reads as the stop, and the work answering requests is told it is cut (a stream's
  // StreamSink::gone_flag(), Responder::gone_flag()). The requests taken go on and answer.
  // Idempotent; nothing before start().
  void begin_stop();
  // begin_stop() when not yet, then waits (at most limits.stop_answer_wait) until every request
  // taken has been answered (its reply written out), then closes the connections and joins the
  // threads. Cut the work first (the program ends its waits and children in between), so the
  // replies come within the wait. Idempotent.
  void stop();
  // Blocks until stop() has been called from elsewhere (e.g. a signal watcher). The Server may
  // be destroyed once stop() has returned, while a waiter is still waking.
  void wait();
  bool running() const;
  std::uint16_t port() const;

  // Runs `fn` on the I/O thread (the live-update hub hands broadcasts over this way).
  // Thread-safe; ignored once the server has stopped.
  void post(std::function<void()> fn);
  // Runs `fn` on the worker pool (queued when every thread is busy). False, and `fn` dropped
  // unrun, when the server is not running or no thread could be started for it.
  bool submit(std::function<void()> fn);

  // Sockets of the WebSocket routes that are open now.
  std::size_t open_sockets() const;

  struct Impl;

 private:
  using ExceptionHandler =
      std::function<std::optional<Response>(const Request&, std::exception_ptr)>;
  void add_exception_handler(ExceptionHandler handler);

  std::shared_ptr<Impl> impl_;
};

}  // namespace morvat::http
