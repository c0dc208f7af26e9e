#pragma once
// GET /api/config: what the web front end needs to know to offer models, servers and
// platforms, assembled from the current settings at every request. Keys appear only as yes/no
// flags and, inside the provider views, as masked previews; never as themselves.
#include <functional>
#include <string>

#include "core/env.hpp"
#include "core/json.hpp"
#include "core/settings.hpp"
#include "diagnostics/console.hpp"

namespace morvat::shell {

struct ClientConfigSources {
  const Settings& settings;
  const Environment& env;
  // Every configured AI platform in its public view (masked keys only).
  std::function<Json()> public_api_providers;
  // The configured ModelScope key ("" when none); only its presence is answered.
  std::function<std::string()> modelscope_api_key;
  bool packaged = false;  // the build delivered to users
  // The cloud account service's API root when VRTN_BASE_URL is unset (Upstreams).
  std::string default_vrtn_base_url;
};

// Developer tools: always off in the packaged build; otherwise on unless TVK_DEVELOPER_TOOLS
// (trimmed, lower-cased) is "false", "0", "no" or "off".
bool developer_tools_enabled(const Environment& env, bool packaged);

// The fourteen members in their order: base_url, vrtn_base_url, chat_model, image_model,
// chat_models, image_models, video_models, comfy_instances, api_providers,
// model_registry_debug, has_api_key, ms_chat_models, has_ms_key, developer_tools_enabled.
// Prints one "provider: … available_image_models: …" line per gemini-native provider.
Json client_config(const ClientConfigSources& sources, const diagnostics::LineSink& console);

}  // namespace morvat::shell
