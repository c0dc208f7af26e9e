#pragma once
// The cloud account bridge's routes: the proxy to the cloud account service, session restore,
// the local health probe and the device identity. The proxy, restore and health wait on the
// cloud, so they are deferred: their exchange runs on the App's executor for outside calls and
// answers through the Responder. A 2xx answer the bridge passes through is relayed
// (http::start_relay), never held whole.
#include <chrono>
#include <cstdint>
#include <memory>

#include "cloud/device_identity.hpp"
#include "cloud/places.hpp"
#include "cloud/proxy_log.hpp"
#include "cloud/sessions.hpp"
#include "core/env.hpp"
#include "core/locations.hpp"
#include "core/upstreams.hpp"
#include "diagnostics/console.hpp"
#include "http/answer_bounds.hpp"
#include "http/client.hpp"
#include "http/outside_calls.hpp"
#include "http/router.hpp"
#include "platform/data_protector.hpp"

namespace morvat::cloud {

using namespace std::chrono_literals;

// Connect, read and write time-outs of each kind of cloud call. No call waits for a pooled
// connection, so there is no pool time-out.
struct CloudTimeouts {
  // client/generate, client/visual-fidelity and video/tasks/<id>/execute.
  http::Timeouts generation{.connect = 20s, .read = 300s, .write = 120s};
  http::Timeouts ordinary{.connect = 20s, .read = 30s, .write = 30s};
  http::Timeouts restore{.connect = 15s, .read = 15s, .write = 15s};
  http::Timeouts health{.connect = 500ms, .read = 1500ms, .write = 1500ms};
};

struct CloudBridgeDeps {
  Environment& env;
  const Upstreams& upstreams;
  const Locations& locations;
  http::Client& client;
  http::OutsideCallExecutor& executor;
  // Where a relayed answer's transfer and reply run (the App's stream executor).
  http::OutsideCallExecutor& streams;
  diagnostics::LineSink console;
};

// The answers the bridge reads itself (a sign-in's token, a sign-out's object, the payment
// configuration it cleans) are read whole up to this size, far above any account answer; past
// it the route answers 502 CLOUD_ANSWER_TOO_LARGE. Every other answer is relayed as it comes.
inline constexpr std::uint64_t kAccountAnswerMaxBytes = http::kControlAnswerBytes;

class CloudBridge {
 public:
  explicit CloudBridge(CloudBridgeDeps deps);

  // GET, POST /api/commercial/{path:path}
  void proxy(http::Responder responder);
  // GET /api/commercial/session/restore
  void restore(http::Responder responder);
  // GET /api/local/health
  void health(http::Responder responder);
  // POST /api/local/device-identity (a worker thread)
  http::Response device_identity(http::Request& request);

  const CloudPlaces& places() const noexcept { return places_; }
  SessionStore& sessions() noexcept { return sessions_; }
  DeviceIdentityStore& devices() noexcept { return devices_; }
  ProxyLog& log() noexcept { return log_; }

  // For tests, before requests arrive: shorter time-outs, another protector.
  void set_timeouts(const CloudTimeouts& timeouts) { timeouts_ = timeouts; }
  void set_data_protector(std::shared_ptr<platform::DataProtector> protector);

 private:
  http::Response proxy_exchange(http::Request& request);
  http::Response restore_exchange(http::Request& request);
  http::Response health_probe();
  // Runs `exchange` on the executor and answers with what it gives or throws.
  template <class F>
  void defer(http::Responder responder, F exchange);
  std::string base_url() const;

  CloudBridgeDeps deps_;
  CloudPlaces places_;
  std::shared_ptr<platform::DataProtector> protector_;
  SessionStore sessions_;
  DeviceIdentityStore devices_;
  ProxyLog log_;
  CloudTimeouts timeouts_;
};

}  // namespace morvat::cloud
