#pragma once
// What the connection test, the endpoint probes and the catalog fetch read from a provider form
// (the body of those routes, or a record built from a saved entry): the wire protocol, the key
// (typed, else saved), the Vertex AI record, the model-list URL and headers, and the fixed Ark
// catalog used when Ark answers on its task endpoint but lists no models. No network traffic.
//
// A form is a JSON object of text fields base_url, api_key, provider_id, protocol,
// image_request_mode, vertex_project_id, vertex_location and vertex_publisher. Each field is read
// as "field text": missing, null or "" take the field's default, anything else its text form,
// trimmed.
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "http/error.hpp"
#include "providers/options.hpp"

namespace morvat {
class Config;
}

namespace morvat::providers {

std::string form_field(const Json& form, std::string_view key, std::string_view fallback = "");

// The id "volcengine", "runninghub" or "jimeng" decides; then a base URL naming the RunningHub
// cloud; then the form's protocol when supported; else "openai".
std::string protocol_from_payload(const Json& form, const ProviderOptions& options);

// The in-memory record of a Vertex AI test: id, name, base_url, protocol, api_key,
// vertex_project_id, vertex_location, vertex_publisher.
Json vertex_provider_from_payload(const Json& form, std::string_view api_key = "");

// Where a form's key came from.
enum class KeySource {
  None,
  Form,              // typed in the form
  ProviderVariable,  // the provider id's own variable (for "runninghub" the wallet key first)
  VertexToken,       // VERTEX_AI_ACCESS_TOKEN
  ArkKey,            // ARK_API_KEY
};

struct FormKey {
  std::string key;
  KeySource source = KeySource::None;
  std::string provider_id;  // ProviderVariable: the id whose variable held the key
};

// The typed key; else, by provider id, the environment's wallet key ("runninghub") and the id's
// own variable; else for "gemini-vertex" the Vertex token (environment, then API/.env); else for
// "volcengine" the Ark key (environment, then API/.env). `protocol` empty: the form's.
FormKey api_key_source_from_payload(const Config& config, const Json& form, const ProviderOptions& options,
                                    std::string_view protocol = "");
inline std::string api_key_from_payload(const Config& config, const Json& form, const ProviderOptions& options,
                                        std::string_view protocol = "") {
  return api_key_source_from_payload(config, form, options, protocol).key;
}

// Whether a saved key may be sent to `url`: only to the scheme, host and port of the provider
// entry owning it (`providers` is the loaded provider list): the entry of the id for a
// provider variable, the "volcengine" entry for the Ark key, a "gemini-vertex" entry or Google's
// regional Vertex AI host for the Vertex token. A typed key may go anywhere.
bool saved_key_may_go_to(const FormKey& key, std::string_view url, const Json& providers);

// The model list of a base URL (used as given) for a protocol. Throws std::invalid_argument for
// "gemini-vertex", whose list is reached otherwise.
std::string upstream_models_url(std::string_view base_url, std::string_view protocol,
                                const ProviderOptions& options);

// The credential header (x-goog-api-key for the Gemini-native protocols, else a Bearer
// Authorization, empty for no key), then Accept.
http::HeaderList upstream_model_headers(std::string_view api_key, std::string_view protocol);

// The Ark catalog of the six default Seedance video models: ok, protocol, status, message,
// model_count, image_models, chat_models, video_models, all, raw.
Json volcengine_default_model_payload(int status = 200, std::string_view message = "", Json raw = nullptr);

// The label of a model-list endpoint in messages: "/v1beta/models", "/api/v3/models", "/v1/models".
std::string models_endpoint_label(std::string_view protocol);

}  // namespace morvat::providers
