/*
 * Works out where a chat request goes: base URL, headers and model for a provider id. ModelScope
 * has a branch of its own with its key and settings; other ids are looked up in the store, and the
 * protocol in force for the chosen model decides the path added to the address.
 * preferred_chat_model() supplies the model when the request names no usable one.
 */
#include "providers/chat.hpp"

#include <vector>

#include "core/config.hpp"
#include "core/keys.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/common.hpp"
#include "helpers/protocols.hpp"
#include "providers/gemini.hpp"
#include "providers/gemini_endpoints.hpp"
#include "providers/lookup.hpp"
#include "providers/protocols.hpp"
#include "providers/values.hpp"

namespace morvat::providers {

namespace {

std::string with_suffix(const std::string& base, std::string_view suffix) {
  return text::ends_with(base, suffix) ? base : base + std::string(suffix);
}

}  // namespace

std::string preferred_chat_model(const Json& provider, std::string_view chat_model_setting) {
  std::vector<std::string> candidates;
  const Json* listed = value::get(provider, "chat_models");
  if (!value::is_empty(listed) && listed->is_array()) {
    for (const Json& name : *listed) {
      std::string t(text::trim(detail::text_of(&name)));
      if (!t.empty()) candidates.push_back(std::move(t));
    }
  } else {
    std::string t(text::trim(chat_model_setting));
    if (!t.empty()) candidates.push_back(std::move(t));
  }
  // Reached when the provider's list holds only blank names, or when there is no list and the
  // setting is blank.
  if (candidates.empty()) return std::string(chat_model_setting);
  // Here list order gives way: the first name starting with "ep-" in any case wins, then the first
  // that does not look like a vision model. ["a", "EP-1"] gives "EP-1".
  if (is_volcengine_provider(provider)) {
    for (const std::string& c : candidates) {
      if (text::starts_with(text::lower(c), "ep-")) return c;
    }
    for (const std::string& c : candidates) {
      if (!helpers::looks_like_vision_chat_model(std::string_view(c))) return c;
    }
  }
  return candidates.front();
}

ChatTarget resolve_chat_provider(const ProviderStore& store, std::string_view provider,
                                 std::string_view model, std::string_view ms_model) {
  const Config& config = store.config();
  const auto settings = config.settings();
  if (provider == "modelscope") {
    const std::string key = modelscope_api_key(config);
    if (key.empty()) throw http::Error(400, "未配置 ModelScope API Key，请在 API 设置中填写。");
    ChatTarget target;
    target.base_url = modelscope_api_root(store);
    target.headers = {{"Authorization", keys::bearer_auth_value(key)}, {"Content-Type", "application/json"}};
    const std::string fallback =
        settings->modelscope_chat_models.empty() ? std::string("MiniMax/MiniMax-M2.7") : settings->modelscope_chat_models.front();
    // `ms_model` takes precedence over `model` when it is not empty.
    target.model = helpers::selected_model(Json(std::string(ms_model.empty() ? model : ms_model)), fallback);
    return target;
  }

  const Json entry = get_api_provider(store, provider);
  // Based on the requested model, and used only to decide whether a base URL is required; Vertex
  // derives its root from the entry.
  const std::string requested_protocol = effective_protocol(entry, model);
  const Json* base_value = value::get(entry, "base_url");
  const std::string base_root =
      detail::rstrip_slashes(value::is_empty(base_value) ? settings->ai_base_url : detail::text_of(base_value));
  if (requested_protocol != "gemini-vertex" && base_root.empty()) {
    std::string name = helpers::member_text(entry, "name");
    if (name.empty()) name = helpers::member_text(entry, "id");
    throw http::Error(400, name + " 未配置 Base URL");
  }
  ChatTarget target;
  target.model = helpers::selected_model(Json(std::string(model)), preferred_chat_model(entry, settings->chat_model));
  // Asked again because the model chosen may differ from the one requested, and the protocol
  // depends on the model.
  const std::string protocol = effective_protocol(entry, target.model);
  if (is_gemini_native_protocol(protocol)) {
    target.base_url = with_suffix(base_root, "/v1beta");
  } else if (protocol == "gemini-vertex") {
    target.base_url = vertex_api_root(entry);
  } else if (protocol == "volcengine") {
    target.base_url = with_suffix(base_root, "/api/v3");
  } else if (protocol == "runninghub") {
    // The address comes from the options, not from the entry, though the check for an empty base
    // URL above still applies.
    target.base_url = store.options().runninghub_llm_base_url;
  } else {
    target.base_url = with_suffix(base_root, "/v1");
  }
  target.headers = api_headers(config, true, entry, target.model);
  return target;
}

}  // namespace morvat::providers
