#pragma once
// Which chat provider and model the 3D modelling agent uses, and how it is addressed: the job's
// agent route (asked of the cloud account service once per job, else the local settings), the
// settings of the moment (route rules or local rules, read afresh at every use), the chat
// connection and the runtime configuration without secrets that the start-up report prints and
// every job record carries.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/json.hpp"
#include "diagnostics/console.hpp"
#include "diagnostics/runtime_log.hpp"
#include "http/error.hpp"

namespace morvat::http {
class Client;
}
namespace morvat::providers {
class ProviderStore;
}

namespace morvat::three_d {

// The last resort of the local model rule and of the fallback route.
inline constexpr std::string_view THREE_D_DEFAULT_MODEL = "gpt-6-corvel";
inline constexpr std::string_view THREE_D_AGENT_ROUTE_KEY = "3D_AGENT_PRIMARY";

// The job's agent route; never a base URL or a key.
struct ThreeDAgentRoute {
  std::string route_key, provider, model, source;
  std::string reason;  // only with source "LOCAL_FALLBACK"
  // {route_key, provider, model, source[, reason]}.
  Json to_json() const;
};

// Never stored, printed or logged: it may hold a key.
struct ThreeDAgentSettings {
  std::string provider, model, base_url, api_key;
  bool configured = false;
};

struct ChatConnection {
  std::string chat_base;  // the caller appends "/chat/completions"
  http::HeaderList headers;
  std::string model;
};

// No secrets.
struct ThreeDRuntimeConfig {
  std::string provider, model, route_key, route_source, endpoint;
  bool configured = false;
  Json to_json() const;  // the six keys in this order
};

// The agent's time limits, read once at start-up (seconds).
struct AgentTimeouts {
  double plan_timeout = 600;             // THREE_D_PLAN_TIMEOUT
  double script_repair_timeout = 180;    // THREE_D_SCRIPT_REPAIR_TIMEOUT
  double plan_retry_backoff_seconds = 2; // THREE_D_PLAN_RETRY_BACKOFF_SECONDS
  double runtime_repair_timeout = 180;   // THREE_D_RUNTIME_REPAIR_TIMEOUT
  double runtime_repair_budget = 420;    // THREE_D_RUNTIME_REPAIR_BUDGET
};

// Models whose provider refused JSON mode, for the life of the process; shared by all jobs.
class JsonModeUnsupported {
 public:
  bool contains(const std::string& model) const {
    std::lock_guard lock(mutex_);
    return models_.count(model) != 0;
  }
  void add(const std::string& model) {
    std::lock_guard lock(mutex_);
    models_.insert(model);
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> models_;
};

// Waits without holding anything; wakes early when `cancel` is set. Tests pass instant ones.
struct AgentClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::duration<double>, const std::atomic<bool>*)> sleep;  // empty: real sleep
};

// What the agent's calls use of the program. The App owns the pieces (the 3D pipeline wires
// them); tests build one over a temporary Config and a fake gateway.
struct AgentServices {
  const Config& config;  // environment (API/.env loaded into it) and API/.env itself
  const providers::ProviderStore& providers;
  http::Client& http;
  diagnostics::RuntimeDiagnosticsLog& runtime_log;
  JsonModeUnsupported& json_mode;
  diagnostics::LineSink console = diagnostics::stdout_lines();
  AgentTimeouts timeouts = {};
  double ai_request_timeout = 1800;  // REQUEST_TIMEOUT
  // The host the GRS AI gateway has moved away from (lower case); a base URL naming it follows
  // the registry entry instead.
  std::string grsai_retired_host = "api.grsai.com";
  AgentClock clock = {};
  int blender_timeout_seconds = 900;  // every modelling run of the runtime repair
  // The fixed outside address of the route lookup comes from VRTN_BASE_URL only.
};

// The job's route: GET <VRTN_BASE_URL>[/api/v1]/client/model-routes/3D_AGENT_PRIMARY (1 s to
// connect, 2.5 s to read or write, no redirects, no credentials), accepted by the rules of the
// answer; else the local settings with the reason. Prints one "[3D MODEL ROUTE] ..." line. Never
// throws.
ThreeDAgentRoute resolve_three_d_agent_route(const AgentServices& services);

// The settings of the moment: `route` when it is usable (provider and model non-empty), else the
// local rules. Never throws for registry trouble (configured false instead).
ThreeDAgentSettings three_d_agent_settings(const AgentServices& services, const ThreeDAgentRoute* route);
// The local model: GRSAI_MODEL, THREE_D_MODEL_AGENT_MODEL, the "grsai" entry's first chat
// model, THREE_D_DEFAULT_MODEL.
std::string resolve_grsai_3d_model(const AgentServices& services);
// Trimmed, without trailing "/"; a URL on the retired host takes the "grsai" entry's base URL.
std::string normalize_grsai_3d_base_url(const AgentServices& services, std::string_view value);
// "grsai": base + "/v1" (unless already there), Accept / Authorization / Content-Type; any other
// provider: the registry's chat resolution (its http::Error propagates).
ChatConnection three_d_chat_connection(const AgentServices& services, const ThreeDAgentSettings& settings);
// The summary without secrets; `settings` empty: computed with `route`.
ThreeDRuntimeConfig three_d_runtime_config(const AgentServices& services, const ThreeDAgentSettings* settings,
                                           const ThreeDAgentRoute* route);
// {provider, model, route_key, endpoint} of the runtime configuration for `route`.
Json three_d_job_route_metadata(const AgentServices& services, const ThreeDAgentRoute* route);

}  // namespace morvat::three_d
