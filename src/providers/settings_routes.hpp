#pragma once
// The routes of the AI-provider settings page: the model lists, the provider list, its save
// (non-secret fields into the provider file, keys into API/.env and the environment), the stored
// ModelScope key (masked), and the connection test, endpoint probe and catalog fetches of
// providers/discovery.hpp with their request bodies bound here.
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "models/providers.hpp"
#include "providers/discovery.hpp"
#include "providers/store.hpp"

namespace morvat {
class Config;
struct Settings;
}  // namespace morvat

namespace morvat::providers {

// GET /api/models: chat_models, image_models, video_models of the current settings.
http::Response ai_models(const Settings& settings);

// GET /api/providers: {"providers": every entry in its public view}.
http::Response api_providers(const ProviderStore& store);

// PUT /api/providers (this machine only). Every entry is normalised and checked, and every key
// and mirrored setting checked, before anything is written; then the provider file (one store
// update) and API/.env with the environment change, under `save_lock`, so two saves never mix.
// The reply shows the saved entries only, with their keys masked.
http::Response save_providers(http::Request& request, const ProviderStore& store, Config& config,
                              std::mutex& save_lock);
Json save_api_provider_list(const std::vector<models::ApiProviderPayload>& entries, const ProviderStore& store,
                            Config& config, std::mutex& save_lock);

// GET /api/config/token (this machine only, no foreign page): the ModelScope key, masked, from
// the settings, else from global_config.json, else "". Not cached by the browser.
http::Response get_global_token(const http::Request& request, const Config& config);

// The three form routes and the saved-entry fetch; each blocks on upstreams.
http::Response test_connection_route(http::Request& request, const DiscoveryContext& ctx);
http::Response probe_async_route(http::Request& request, const DiscoveryContext& ctx);
http::Response fetch_models_route(http::Request& request, const DiscoveryContext& ctx);
http::Response fetch_saved_models_route(http::Request& request, const DiscoveryContext& ctx);

}  // namespace morvat::providers
