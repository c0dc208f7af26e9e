/*
 * Answers the front end's configuration request by combining the settings with provider views and
 * a key fetched through callbacks, and decides whether developer tools are on. The callbacks run
 * once per call, so nothing is cached here between answers; an unset callback counts as no
 * providers or no key. Along the way the image models of each gemini-native provider are printed
 * and repeated in the answer.
 */
#include "shell/client_config.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "core/upstreams.hpp"
#include "core/value.hpp"

namespace morvat::shell {

namespace {

Json string_list(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

}  // namespace

bool developer_tools_enabled(const Environment& env, bool packaged) {
  if (packaged) return false;
  // Trimming and lower-casing make " Off " count as off; a value outside the four below, such as
  // "disabled", leaves the tools on.
  const std::string value = text::lower(text::trim(env.value("TVK_DEVELOPER_TOOLS")));
  return !(value == "false" || value == "0" || value == "no" || value == "off");
}

Json client_config(const ClientConfigSources& sources, const diagnostics::LineSink& console) {
  const Settings& s = sources.settings;
  // The preferred model wins wherever it stands in the list, then the first one listed;
  // s.chat_model is answered only when the list is empty.
  std::string chat_model = s.chat_model;
  if (std::find(s.chat_models.begin(), s.chat_models.end(), "gpt-5.5") != s.chat_models.end()) {
    chat_model = "gpt-5.5";
  } else if (!s.chat_models.empty()) {
    chat_model = s.chat_models.front();
  }

  Json providers = sources.public_api_providers ? sources.public_api_providers() : Json::array();
  if (!providers.is_array()) providers = Json::array();
  Json registry_debug = Json::array();
  for (const Json& provider : providers) {
    if (!provider.is_object() || value::get_string(provider, "id") != "gemini-native") continue;
    const Json* models = value::get(provider, "image_models");
    Json available = models && value::truthy(*models) ? *models : Json::array();
    // provider["id"] can be read from the const record here because the test above has already
    // found the member.
    console("provider: " + value::text_form(provider["id"]) +
            " available_image_models: " + value::text_form(available));
    registry_debug.push_back(Json{{"provider", provider["id"]}, {"available_image_models", available}});
  }

  const std::string vrtn = vrtn_base_url(sources.env, sources.default_vrtn_base_url);
  const std::string ms_key = sources.modelscope_api_key ? sources.modelscope_api_key() : "";

  Json out = Json::object();
  out["base_url"] = s.ai_base_url;
  out["vrtn_base_url"] = vrtn;
  out["chat_model"] = chat_model;
  out["image_model"] = s.image_model;
  out["chat_models"] = string_list(s.chat_models);
  out["image_models"] = string_list(s.image_models);
  out["video_models"] = string_list(s.video_models);
  out["comfy_instances"] = string_list(s.comfyui_instances);
  out["api_providers"] = std::move(providers);
  out["model_registry_debug"] = std::move(registry_debug);
  out["has_api_key"] = !s.ai_api_key.empty();
  out["ms_chat_models"] = string_list(s.modelscope_chat_models);
  out["has_ms_key"] = !ms_key.empty();
  out["developer_tools_enabled"] = developer_tools_enabled(sources.env, sources.packaged);
  return out;
}

}  // namespace morvat::shell
