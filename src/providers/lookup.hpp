#pragma once
// Which configured platform serves a call: the primary rule, lookups by id (lenient and exact),
// the test whether a platform may run an image model, the image platform for an id and a model,
// the next platform after a connection failure, the remote fallback route and policy a request's
// workflow_params may publish, and the ModelScope entry, key and roots. Every call loads the
// provider list and reads the keys afresh; failures are http::Error 400.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "providers/store.hpp"

namespace morvat {
class Config;
}

namespace morvat::providers {

// The id of the first enabled entry flagged primary, else of the first enabled entry other than
// "modelscope", else of the first entry ("modelscope" for an empty list).
std::string get_primary_provider_id(const Json& providers);
std::string get_primary_provider_id(const ProviderStore& store);

// The enabled entry with the id (trimmed, lower-cased); the primary one when the id is empty or
// names no entry. 400 "API 平台已禁用：<name>" for a disabled entry.
Json get_api_provider(const ProviderStore& store, std::string_view provider_id = "comfly");
// The enabled entry with exactly that id, without falling back to the primary one.
Json get_api_provider_exact(const ProviderStore& store, std::string_view provider_id);

// The keys the entry's image route needs are set (RunningHub: wallet key or own key; Volcano
// Engine: API key, or access key and secret key; others: the entry's key).
bool provider_has_image_credentials(const Config& config, const Json& provider);
// The entry lists the model (trimmed, case-insensitive, whole names); an empty model asks for any.
bool provider_supports_image_model(const Json& provider, std::string_view model);

// The requested entry when it is enabled, lists the model and has its keys; else the qualifying
// primary entry; else the first qualifying entry. 400 when none qualifies.
Json resolve_image_provider(const ProviderStore& store, std::string_view provider_id = "",
                            std::string_view model = "");
// The first other qualifying entry after `failed` could not be reached, or nullopt.
std::optional<Json> resolve_image_provider_fallback(const ProviderStore& store, const Json& failed,
                                                    std::string_view model);

// Whether the published retry policy allows the remote route for this status or error text.
bool remote_fallback_policy_allows(const Json& workflow_params, std::int64_t status_code = 0,
                                   std::string_view error_text = "");
// The published route resolved to (entry, model id), or nullopt.
std::optional<std::pair<Json, std::string>> remote_fallback_provider(const ProviderStore& store,
                                                                     const Json& workflow_params);

Json modelscope_provider_config(const ProviderStore& store);
// The first of the explicit key, the "modelscope" key and the MODELSCOPE_API_KEY setting, each
// without a leading "Bearer" word; "" when none.
std::string modelscope_api_key(const Config& config, std::string_view explicit_key = "");
// The entry's base URL (looked up when `provider` is null) ending in "/v1".
std::string modelscope_api_root(const ProviderStore& store, const Json& provider = Json());
std::string modelscope_image_api_root(const ProviderOptions& options);

}  // namespace morvat::providers
