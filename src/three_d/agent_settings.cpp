/*
 * Decides which provider, model, address and key the 3D agent uses, and turns that into a chat
 * connection or a report. three_d_agent_settings takes a complete route if it gets one and
 * otherwise reads the environment and the provider store; three_d_chat_connection builds the base
 * address and headers from its result, and three_d_runtime_config describes the same choice for
 * display. resolve_three_d_agent_route asks a remote service for the route and falls back to the
 * local settings when the answer is unusable. Nothing is cached here, so each call reads its
 * sources again.
 */
#include "three_d/agent_settings.hpp"

#include <exception>

#include "core/keys.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/protocols.hpp"
#include "http/answer_document.hpp"
#include "http/client.hpp"
#include "http/url.hpp"
#include "providers/chat.hpp"
#include "providers/lookup.hpp"
#include "providers/store.hpp"

namespace morvat::three_d {

namespace {

// The reference's str(x or ""): missing, null, false, 0 and empty give "".
std::string text_or_empty(const Json* v) { return value::is_empty(v) ? std::string() : value::text_form(*v); }

std::string env_trimmed(const AgentServices& s, std::string_view name) {
  return std::string(text::trim(s.config.env().value(name)));
}

std::string without_trailing_slashes(std::string_view v) {
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return std::string(v);
}

bool all_of_chars(std::string_view s, std::size_t max, bool (*ok)(char)) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s) {
    if (!ok(c)) return false;
  }
  return true;
}
bool provider_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }
bool model_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == ':' || c == '-';
}

// A lookup that throws a std::exception counts as no entry, so callers have one case to handle.
std::optional<Json> exact_entry(const AgentServices& s, std::string_view id) {
  try {
    return providers::get_api_provider_exact(s.providers, id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct GrsaiAccess {
  std::string base_url, api_key;
};
GrsaiAccess grsai_access(const AgentServices& s) {
  GrsaiAccess a{normalize_grsai_3d_base_url(s, s.config.env().value("GRSAI_BASE_URL")),
                std::string(text::trim(s.config.env().value("GRSAI_API_KEY")))};
  // The environment wins field by field: with just the key set there, the address comes from the
  // stored entry and the key stays.
  if (a.base_url.empty() || a.api_key.empty()) {
    if (const auto entry = exact_entry(s, "grsai")) {
      if (a.base_url.empty()) a.base_url = normalize_grsai_3d_base_url(s, text_or_empty(value::get(*entry, "base_url")));
      if (a.api_key.empty()) a.api_key = keys::provider_env_key_value(s.config, "grsai");
    }
  }
  return a;
}

// The key variable of an entry (VERTEX_AI_ACCESS_TOKEN for "gemini-vertex") is set in the
// environment or in API/.env.
bool key_present(const AgentServices& s, const Json& entry, std::string_view provider_id) {
  const std::string name = helpers::provider_protocol(entry) == "gemini-vertex" ? std::string("VERTEX_AI_ACCESS_TOKEN")
                                                                                : keys::provider_key_env(provider_id);
  // A blank environment value does not hide a key in the file.
  if (!text::trim(s.config.env().value(name)).empty()) return true;
  return !text::trim(s.config.read_api_env_value(name)).empty();
}

}  // namespace

Json ThreeDAgentRoute::to_json() const {
  Json j = {{"route_key", route_key}, {"provider", provider}, {"model", model}, {"source", source}};
  // The reason is written for a fallback alone, so readers of this JSON must expect the field to
  // be absent.
  if (source == "LOCAL_FALLBACK") j["reason"] = reason;
  return j;
}

Json ThreeDRuntimeConfig::to_json() const {
  return Json{{"provider", provider}, {"model", model},       {"route_key", route_key},
              {"route_source", route_source}, {"endpoint", endpoint}, {"configured", configured}};
}

std::string normalize_grsai_3d_base_url(const AgentServices& s, std::string_view value) {
  std::string v = without_trailing_slashes(text::trim(value));
  if (v.empty()) return v;
  const auto url = http::parse_url(v);
  // The entry's address replaces the whole value, not just the host, and is not tested against the
  // retired host again. An address that does not parse, or a missing entry, leaves the value as it
  // was.
  if (url && url->host == s.grsai_retired_host) {
    if (const auto entry = exact_entry(s, "grsai")) {
      const std::string current = without_trailing_slashes(text::trim(text_or_empty(value::get(*entry, "base_url"))));
      if (!current.empty()) v = current;
    }
  }
  return v;
}

std::string resolve_grsai_3d_model(const AgentServices& s) {
  for (const char* name : {"GRSAI_MODEL", "THREE_D_MODEL_AGENT_MODEL"}) {
    std::string v = env_trimmed(s, name);
    if (!v.empty()) return v;
  }
  if (const auto entry = exact_entry(s, "grsai")) {
    const Json* models = value::get(*entry, "chat_models");
    if (models != nullptr && models->is_array() && !models->empty()) {
      // Just the first listed model is considered; if it is blank the default is used, even when
      // later ones have names.
      std::string first(text::trim(text_or_empty(&(*models)[0])));
      if (!first.empty()) return first;
    }
  }
  return std::string(THREE_D_DEFAULT_MODEL);
}

ThreeDAgentSettings three_d_agent_settings(const AgentServices& s, const ThreeDAgentRoute* route) {
  // A route with provider and model decides alone; one with either field empty is ignored and the
  // local settings below apply.
  if (route != nullptr && !route->provider.empty() && !route->model.empty()) {
    ThreeDAgentSettings out;
    out.provider = text::lower(text::trim(route->provider));
    out.model = std::string(text::trim(route->model));
    if (out.provider == "grsai") {
      const GrsaiAccess a = grsai_access(s);
      out.base_url = without_trailing_slashes(a.base_url);
      out.api_key = a.api_key;
      // The model is tested again because a route model of spaces passes the check above and is
      // empty after trimming.
      out.configured = !out.base_url.empty() && !out.api_key.empty() && !out.model.empty();
      return out;
    }
    // For other providers the address and key stay out of the settings; three_d_chat_connection
    // resolves them through the provider store.
    if (const auto entry = exact_entry(s, out.provider)) out.configured = key_present(s, *entry, out.provider);
    return out;
  }
  const GrsaiAccess a = grsai_access(s);
  const std::string model = resolve_grsai_3d_model(s);
  // One hint is enough, including an address from the stored entry. With GRSAI_MODEL set but no
  // address or key, the result names grsai with configured false.
  if (!a.base_url.empty() || !a.api_key.empty() || !env_trimmed(s, "GRSAI_MODEL").empty()) {
    return {"grsai", model, without_trailing_slashes(a.base_url), a.api_key, !a.base_url.empty() && !a.api_key.empty()};
  }
  std::string provider(text::trim(s.config.env().value("THREE_D_MODEL_AGENT_PROVIDER")));
  if (provider.empty()) provider = "comfly";
  ThreeDAgentSettings out{provider, model, "", "", false};
  // A failing lookup marks the agent as not configured instead of failing the caller; provider and
  // model are still returned.
  try {
    out.configured = key_present(s, providers::get_api_provider(s.providers, provider), provider);
  } catch (const std::exception&) {
    out.configured = false;
  }
  return out;
}

ChatConnection three_d_chat_connection(const AgentServices& s, const ThreeDAgentSettings& settings) {
  if (settings.provider == "grsai") {
    std::string base = settings.base_url;
    // The suffix test relies on three_d_agent_settings having removed trailing slashes: a base
    // ending in /v1 is kept, one ending in /api becomes /api/v1.
    if (!text::ends_with(base, "/v1")) base += "/v1";
    return {base,
            {{"Accept", "application/json"},
             {"Authorization", keys::bearer_auth_value(std::string_view(settings.api_key))},
             {"Content-Type", "application/json"}},
            settings.model};
  }
  providers::ChatTarget target = providers::resolve_chat_provider(s.providers, settings.provider, settings.model, "");
  return {std::move(target.base_url), std::move(target.headers), std::move(target.model)};
}

ThreeDRuntimeConfig three_d_runtime_config(const AgentServices& s, const ThreeDAgentSettings* given,
                                           const ThreeDAgentRoute* route) {
  // Given settings win; the route then supplies just its key and source to the result.
  const ThreeDAgentSettings settings =
      given != nullptr && !given->provider.empty() ? *given : three_d_agent_settings(s, route);
  std::string chat_base, model;
  try {
    const ChatConnection c = three_d_chat_connection(s, settings);
    chat_base = c.chat_base;
    model = c.model;
  } catch (const std::exception&) {
    // The report is still built when no connection can be made; its endpoint stays empty if the
    // settings hold no address.
    chat_base = without_trailing_slashes(settings.base_url);
    model = std::string(text::trim(settings.model.empty() ? resolve_grsai_3d_model(s) : settings.model));
  }
  ThreeDRuntimeConfig out;
  out.provider = settings.provider;
  out.model = model;
  out.route_key = route != nullptr ? route->route_key : "";
  out.route_source = route != nullptr && !route->source.empty() ? route->source : "LOCAL_DEFAULT";
  out.endpoint = chat_base.empty() ? "" : without_trailing_slashes(chat_base) + "/chat/completions";
  out.configured = settings.configured;
  return out;
}

Json three_d_job_route_metadata(const AgentServices& s, const ThreeDAgentRoute* route) {
  const ThreeDAgentRoute empty;
  const ThreeDAgentRoute& r = route != nullptr ? *route : empty;
  // Settings are resolved once and passed on, so the report uses the same values; an empty route
  // takes the local path.
  const ThreeDAgentSettings settings = three_d_agent_settings(s, &r);
  const ThreeDRuntimeConfig config = three_d_runtime_config(s, &settings, &r);
  return Json{{"provider", config.provider}, {"model", config.model}, {"route_key", config.route_key},
              {"endpoint", config.endpoint}};
}

ThreeDAgentRoute resolve_three_d_agent_route(const AgentServices& s) {
  // This is overwritten as the lookup advances, so the fallback reports the last step reached.
  std::string reason = "missing_vrtn_base_url";
  std::string base = without_trailing_slashes(text::trim(s.config.env().value("VRTN_BASE_URL")));
  // The suffix is compared in lower case, so a base ending in /API/V1 does not get a second one.
  if (!base.empty() && !text::ends_with(text::ascii_lower(base), "/api/v1")) base += "/api/v1";
  if (!base.empty()) {
    try {
      http::RequestOptions options = http::RequestOptions::get(base + "/client/model-routes/" +
                                                               std::string(THREE_D_AGENT_ROUTE_KEY));
      // A redirect is not followed; its status is not 200, so it ends in the fallback, for example
      // as http_302.
      options.follow_redirects = false;
      options.timeouts.connect = std::chrono::milliseconds(1000);
      options.timeouts.read = options.timeouts.write = std::chrono::milliseconds(2500);
      const http::ClientResponse reply = s.http.request(options);
      reason = "http_" + std::to_string(reply.status);
      if (reply.status == 200) {
        Json data;
        try {
          data = http::parse_answer(reply, http::kControlAnswerValues);
        } catch (const json::ParseError&) {
          // The outer handler recognises this exact text, so both strings must stay the same.
          throw std::runtime_error("JSONDecodeError");
        }
        std::string provider, model;
        if (data.is_object()) {
          provider = text::lower(text::trim(text_or_empty(value::get(data, "provider"))));
          model = std::string(text::trim(text_or_empty(value::get(data, "model"))));
        }
        const Json* key = value::get(data, "route_key");
        const Json* enabled = value::get(data, "enabled");
        const Json* status = value::get(data, "route_status");
        // Types are strict: enabled must be a JSON true, not 1 or a string. The character tests
        // also keep spaces and line breaks out of the console line.
        if (data.is_object() && key != nullptr && key->is_string() &&
            key->get_ref<const std::string&>() == THREE_D_AGENT_ROUTE_KEY && enabled != nullptr &&
            enabled->is_boolean() && enabled->get<bool>() && status != nullptr && status->is_string() &&
            status->get_ref<const std::string&>() == "ACTIVE" &&
            all_of_chars(provider, 80, provider_char) && all_of_chars(model, 160, model_char)) {
          s.console("[3D MODEL ROUTE] route=3D_AGENT_PRIMARY provider=" + provider + " model=" + model + " source=VRTN");
          return {std::string(THREE_D_AGENT_ROUTE_KEY), provider, model, "VRTN", ""};
        }
        reason = "invalid_or_inactive_route";
      }
    } catch (const http::ClientError& e) {
      reason = http::type_name(e);
    } catch (const std::exception& e) {
      reason = std::string(e.what()) == "JSONDecodeError" ? "JSONDecodeError" : "Exception";
    }
  }
  s.console("[3D MODEL ROUTE] route=3D_AGENT_PRIMARY source=LOCAL_FALLBACK reason=" + reason);
  // A null route makes this read the local settings; their provider and model are returned whether
  // or not they are configured.
  const ThreeDAgentSettings local = three_d_agent_settings(s, nullptr);
  return {std::string(THREE_D_AGENT_ROUTE_KEY), local.provider,
          local.model.empty() ? std::string(THREE_D_DEFAULT_MODEL) : local.model, "LOCAL_FALLBACK", reason};
}

}  // namespace morvat::three_d
