#pragma once
// How one outgoing call addresses a platform: the protocol that applies to a model, how an image
// request is shaped, which family an entry belongs to, the endpoint URLs and the request headers
// that carry the platform's key. An absent entry is passed as null (or {}), and reads as an entry
// without members.
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/scrubber.hpp"
#include "http/error.hpp"
#include "providers/options.hpp"

namespace morvat {
class Config;
struct Settings;
}  // namespace morvat

namespace morvat::providers {

// The entry's protocol, or its per-model override for `model` ("openai", "gemini",
// "google-generative-language" only; ignored for the ids modelscope, runninghub, jimeng and
// volcengine).
std::string effective_protocol(const Json& provider, std::string_view model = "");

// "gemini-native" for the Gemini native protocols, else the mode the gateway or model forces,
// else the entry's stored mode (valid ones only, else "openai").
std::string effective_image_request_mode(const ProviderOptions& options, const Json& provider,
                                         std::string_view model = "");

// Gateways whose image requests must go out as JSON whatever the configured mode.
bool provider_requires_json_image_generation(const Json& provider);

bool is_apimart_provider(const Json& provider);      // protocol "apimart" or the APIMart domain
bool is_gemini_provider(const Json& provider);       // a Gemini native protocol
bool is_volcengine_provider(const Json& provider);   // protocol "volcengine"
bool is_runninghub_provider(const Json& provider);   // protocol or id "runninghub"
bool is_jimeng_provider(const Json& provider);       // protocol or id "jimeng"

// "apimart", "volcengine" or "" (the platform with which avatar material is registered).
std::string avatar_platform_for_provider(const Json& provider);
bool provider_supports_avatar(const Json& provider);

// The absolute URL of an endpoint: the entry's override member `key` when set (a path replaces the
// base URL's whole path), else the base URL (AI_BASE_URL when the entry has none) followed by
// `default_path` without the version prefix the base URL already ends in.
std::string provider_endpoint_url(const Settings& settings, const Json& provider,
                                  std::string_view key, std::string_view default_path);

// RunningHub addresses on the entry's base URL (or the RunningHub default).
std::string runninghub_endpoint_url(const ProviderOptions& options, const Json& provider,
                                    std::string_view path);
std::string runninghub_openapi_base_url(const ProviderOptions& options, const Json& provider = Json());
std::string runninghub_openapi_url(const ProviderOptions& options, const Json& provider,
                                   std::string_view path = "");

// Accept, then x-goog-api-key (Gemini native) or Authorization (Bearer), then Content-Type when
// `json_body`. The key is read now: the entry's variable from the environment, else API/.env
// (VERTEX_AI_ACCESS_TOKEN for "gemini-vertex"); without an entry the COMFLY_API_KEY setting.
// Throws http::Error 400 when the key is missing.
http::HeaderList api_headers(const Config& config, bool json_body = true,
                             const Json& provider = Json(), std::string_view model = "");

// The masking of every key a call for `provider` may send: the entry's key (read as api_headers
// reads it) and its Vertex AI token, else the COMFLY_API_KEY setting. For a route that words its
// failures after several calls (task waits quote 2xx answers). Never throws.
keys::Scrubber provider_secrets(const Config& config, const Json& provider);

}  // namespace morvat::providers
