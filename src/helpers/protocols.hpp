#pragma once
// How the program talks to an outside AI service: wire protocol, forced image request mode, the
// two video gateways, the connection-test URLs, model kinds, and the checks of model names and
// ModelScope sizes that users type.
#include <concepts>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "helpers/common.hpp"

namespace morvat::helpers {

// Host names (lower case) of the Agnes and Yuli gateways, from the settings. An empty host is
// "not configured" and matches nothing (an empty text is contained in every URL).
struct GatewayHosts {
  std::string agnes;
  std::string yuli;
};

// The provider's "protocol", trimmed and lower-cased; "openai" when unset. Null counts as {}.
std::string provider_protocol(const Json& provider);

// "openai-json" when the base URL names the Agnes gateway or a model id begins "agnes-image-";
// "" when nothing is forced. `models` is a list of ids or null.
std::string detect_image_request_mode(std::string_view base_url, const Json& models,
                                      const GatewayHosts& hosts);

bool is_yuli_provider(const Json& provider, const GatewayHosts& hosts);
bool is_agnes_provider(const Json& provider, std::string_view model, const GatewayHosts& hosts);

// The never-submitted Ark task that the connection test asks for; "" for an empty base URL.
std::string volcengine_task_probe_url(std::string_view base_url);
// The OpenAI-compatible root ending in "/v1" that the connection test probes; "" when empty.
std::string openai_compat_root_for_probe(std::string_view base_url);

// "video", "image" or "chat" from the keywords in the lower-cased id (video first).
std::string classify_upstream_model(std::string_view mid);
template <std::same_as<Json> J>
std::string classify_upstream_model(const J& mid) {
  return classify_upstream_model(std::string_view(value_text(mid)));
}

// The model name of a request: `requested` when set, else `fallback`, trimmed. Throws
// http::Error 400 "模型名称不能为空" or "模型名称不合法：<name>" (over 240 characters or a control
// character).
std::string selected_model(const Json& requested, std::string_view fallback);

// Whether a chat model probably accepts images (by keywords of its id).
bool looks_like_vision_chat_model(std::string_view model);
template <std::same_as<Json> J>
bool looks_like_vision_chat_model(const J& model) {
  return looks_like_vision_chat_model(std::string_view(value_text(model)));
}

// "WxH" with 2 to 5 digits each ("*" and "X" accepted as "x"). Throws http::Error 400
// "ModelScope size 格式不正确：<input>，应为 WxH，例如 1024x1024".
std::string modelscope_size(const Json& value, std::string_view fallback = "1024x1024");

}  // namespace morvat::helpers
