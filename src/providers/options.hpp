#pragma once
// The fixed values the provider registry works with: the protocol names of the Gemini API, the
// built-in addresses of the platforms it knows by name, and the gateway lists that change how an
// image request is shaped. One ProviderOptions value is built from the App's upstream addresses;
// tests build one pointed at a fake server.
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "core/tables.hpp"
#include "core/upstreams.hpp"
#include "helpers/protocols.hpp"

namespace morvat::providers {

// The wire protocol of Google's Gemini API in its native form, and the image request mode of it.
inline constexpr std::string_view GEMINI_NATIVE_PROTOCOL = "google-generative-language";
inline constexpr std::string_view GEMINI_NATIVE_IMAGE_MODE = "gemini-native";

// A base URL that contains this domain belongs to the APIMart gateway, whatever its protocol.
inline constexpr std::string_view APIMART_GATEWAY_DOMAIN = "apimart.ai";

// Gateways whose image requests must be sent as JSON (all written in lower case).
struct JsonImageExceptions {
  tables::Texts<1> base_url_fragments;
  tables::Texts<1> provider_ids;
  tables::Texts<1> provider_names;
  std::array<std::pair<std::string_view, std::string_view>, 1> model_fragment_pairs;
};
inline constexpr JsonImageExceptions JSON_IMAGE_GENERATION_EXCEPTIONS = {
    {"grsai.com"}, {"grsai"}, {"grsai"}, {{{"gpt-image-2", "grsai"}}}};

// The regional Vertex AI host follows the location: "https://<location>-" + this.
inline constexpr std::string_view VERTEX_AI_REGIONAL_HOST = "aiplatform.googleapis.com";

struct ProviderOptions {
  // From the upstream addresses of this release.
  std::string modelscope_chat_base_url;      // ModelScope inference root, path "/v1"
  std::string runninghub_default_base_url;   // RunningHub site root, no path
  std::string runninghub_llm_base_url;       // RunningHub's OpenAI-compatible root, ends "/v1"
  std::string volcengine_default_base_url;   // Ark root of cn-beijing, path "/api/v3"

  // The public Gemini API root (version v1beta): the base URL of the built-in "gemini-native"
  // entry and of any "gemini-native" entry saved without one.
  std::string gemini_native_default_base_url = "https://generativelanguage.googleapis.com/v1beta";

  // Host names of the Agnes and Yuli gateways (lower case); they force the JSON image mode.
  helpers::GatewayHosts gateways = {"agnes-ai.com", "yuli-ai.com"};

  // Domains of the RunningHub cloud (lower case): a base URL naming one speaks its protocol.
  std::array<std::string, 2> runninghub_domains = {"runninghub.cn", "runninghub.ai"};

  static ProviderOptions from(const Upstreams& upstreams);
};

}  // namespace morvat::providers
