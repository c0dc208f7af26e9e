#pragma once
// The connection test, the asynchronous endpoint probe and the catalog fetch of the provider
// settings page. Each answers one provider form (or saved entry) by asking the provider's own
// endpoints, and writes nothing: neither the provider file nor API/.env changes.
//
// They block on the network (up to 15, 20 or 30 s per phase of a request) and so run on the
// App's executor for outside calls. A key saved on this machine is used only for a request from
// this machine, and only towards the host of the provider entry that owns it
// (saved_key_may_go_to); otherwise only the key typed in the form counts.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "http/client.hpp"
#include "http/url_guard.hpp"
#include "providers/store.hpp"

namespace morvat {
class Config;
}

namespace morvat::providers {

// What other features answer for these routes, handed in by the App.
struct DiscoveryServices {
  // The state of the Jimeng command-line tool: installed, logged_in, message, raw, ...
  std::function<Json()> jimeng_status;
  // The RunningHub model catalog for a record {id, name, base_url, protocol, api_key}: total,
  // image_models, chat_models, video_models, all, protocol, raw, message. `stored_keys`: a record
  // without a key may use the key saved on this machine (never for a form from another machine).
  std::function<Json(const Json& record, bool stored_keys)> runninghub_models_payload;
};

struct DiscoveryTimeouts {
  std::chrono::milliseconds test{15'000};    // connection test, endpoint probe, Ark detection
  std::chrono::milliseconds vertex{20'000};  // the Vertex AI model list
  std::chrono::milliseconds fetch{30'000};   // the model list of a catalog fetch
};

struct DiscoveryContext {
  const Config& config;
  const ProviderStore& store;
  http::Client& client;
  DiscoveryServices services;
  DiscoveryTimeouts timeouts = {};
  const std::atomic<bool>* cancel = nullptr;  // ends waiting calls when the program stops
  // This server's listening port, read at each call (it is bound after the routes are made).
  std::function<int()> server_port = {};
  // Set for a form from another machine: every address sent to passes the download guard
  // (no link-local address, not this server's own port), checked before anything is sent.
  std::optional<http::UrlGuard> guard = std::nullopt;
};

// The context for one request: a peer other than this machine's loopback address gets the
// guard. Throws Error 400 when the form's base URL is one the guard refuses.
DiscoveryContext context_for_peer(const DiscoveryContext& ctx, const Json& form, bool local);

// POST /api/providers/test-connection. `local`: the request comes from this machine. Verdicts
// are 200 replies (ok false for a refusal); 400 for an incomplete form, 502 when Vertex AI cannot
// be reached.
Json test_provider_connection(const DiscoveryContext& ctx, const Json& form, bool local);

// POST /api/providers/probe-async: which asynchronous task protocol the form speaks (APIMart's
// task query, Ark, or the OpenAI model list). 400 for an incomplete form, 502 for a transport
// failure.
Json probe_async_endpoint(const DiscoveryContext& ctx, const Json& form, bool local);

// POST /api/providers/fetch-models: the catalog of the form as it stands.
Json fetch_upstream_models_from_payload(const DiscoveryContext& ctx, const Json& form, bool local);
// GET /api/providers/{provider_id}/fetch-models: the catalog of a saved entry with its own key.
Json fetch_upstream_models(const DiscoveryContext& ctx, std::string_view provider_id, bool local);

// The catalog of one model list; refusals are HTTP errors (400, the upstream's own status, 502).
// `api_key` is the key to send (already resolved; trimmed here).
Json fetch_models_from_upstream(const DiscoveryContext& ctx, std::string_view base_url, std::string_view api_key,
                                std::string_view protocol = "openai", std::string_view image_request_mode = "openai");

}  // namespace morvat::providers
