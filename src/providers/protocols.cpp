/*
 * Answers questions about one provider entry, a JSON object: the protocol a model speaks, the
 * platform the entry belongs to, the URL to call and the headers to send. Overrides for single
 * models act only in effective_protocol, on which the image mode and the headers are built; the
 * is_..._provider tests look at the entry's own protocol. An empty entry stands for the gateway in
 * the settings when a URL, headers or secrets are wanted. provider_secrets follows the key lookup
 * of api_headers, so a key that is sent can also be masked.
 */
#include "providers/protocols.hpp"

#include <algorithm>
#include <vector>

#include "core/config.hpp"
#include "core/keys.hpp"
#include "core/settings.hpp"
#include "core/tables.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/common.hpp"
#include "helpers/protocols.hpp"
#include "providers/entries.hpp"
#include "providers/gemini.hpp"
#include "providers/values.hpp"

namespace morvat::providers {

namespace {

bool present(const Json& provider) { return !value::is_empty(provider); }

std::string lowered_member(const Json& provider, std::string_view key) {
  return text::lower(text::trim(detail::member_of(provider, key)));
}

bool starts_with_http(std::string_view s) {
  const std::string head = text::ascii_lower(s.substr(0, 8));
  return text::starts_with(head, "http://") || text::starts_with(head, "https://");
}

std::string runninghub_base(const ProviderOptions& options, const Json& provider) {
  const Json* v = value::get(provider, "base_url");
  return detail::bare_url(value::is_empty(v) ? options.runninghub_default_base_url : detail::text_of(v));
}

}  // namespace

std::string effective_protocol(const Json& provider, std::string_view model) {
  const std::string base = helpers::provider_protocol(provider);
  // An entry with one of these ids keeps its own protocol even when it stores overrides.
  if (tables::contains(tables::FIXED_PROTOCOL_PROVIDER_IDS, lowered_member(provider, "id"))) return base;
  const Json* overrides = value::get(provider, "model_protocols");
  if (overrides == nullptr || !overrides->is_object()) return base;
  // The model name is trimmed but must match in case, while the protocol found is lowered before
  // the check.
  const Json* found = value::get(*overrides, text::trim(model));
  const std::string protocol = text::lower(text::trim(helpers::value_text(found)));
  // An override outside the allowed options is ignored in favour of the entry's protocol, so a
  // mistyped value does not reach the callers.
  return tables::contains(tables::PER_MODEL_PROTOCOL_OPTIONS, protocol) ? protocol : base;
}

std::string effective_image_request_mode(const ProviderOptions& options, const Json& provider,
                                         std::string_view model) {
  // Three sources in falling priority: the model's protocol, what the base URL and model name
  // reveal, then the stored setting. A stored mode therefore has no effect when detection finds
  // one.
  if (is_gemini_native_protocol(effective_protocol(provider, model))) {
    return std::string(GEMINI_NATIVE_IMAGE_MODE);
  }
  std::string detected = helpers::detect_image_request_mode(
      detail::member_of(provider, "base_url"), Json::array({std::string(model)}), options.gateways);
  if (!detected.empty()) return detected;
  const Json* stored = value::get(provider, "image_request_mode");
  return normalize_image_request_mode(stored == nullptr ? Json() : *stored);
}

bool provider_requires_json_image_generation(const Json& provider) {
  // The texts are lowered because the exception tables are written in lower case and compared
  // exactly. The base URL is searched for fragments, while id and name must match in full.
  const std::string base_url = lowered_member(provider, "base_url");
  const std::string id = lowered_member(provider, "id");
  const std::string name = lowered_member(provider, "name");
  const auto& ex = JSON_IMAGE_GENERATION_EXCEPTIONS;
  if (base_url.find("/draw/completions") != std::string::npos) return true;
  for (std::string_view fragment : ex.base_url_fragments) {
    if (base_url.find(fragment) != std::string::npos) return true;
  }
  if (tables::contains(ex.provider_ids, id) || tables::contains(ex.provider_names, name)) return true;
  std::vector<std::string> models;
  if (const Json* list = value::get(provider, "image_models"); list != nullptr && list->is_array()) {
    for (const Json& m : *list) models.push_back(text::lower(text::trim(helpers::value_text(m))));
  }
  // A pair needs both halves: the model listed under exactly that name and the fragment in the
  // base URL. This catches hosts that hold the short fragment without the full domain tested
  // above.
  for (const auto& [model, fragment] : ex.model_fragment_pairs) {
    const bool listed = std::find(models.begin(), models.end(), model) != models.end();
    if (listed && base_url.find(fragment) != std::string::npos) return true;
  }
  return false;
}

bool is_apimart_provider(const Json& provider) {
  if (helpers::provider_protocol(provider) == "apimart") return true;
  return text::lower(detail::member_of(provider, "base_url")).find(APIMART_GATEWAY_DOMAIN) != std::string::npos;
}

bool is_gemini_provider(const Json& provider) {
  return is_gemini_native_protocol(helpers::provider_protocol(provider));
}

bool is_volcengine_provider(const Json& provider) {
  return helpers::provider_protocol(provider) == "volcengine";
}

bool is_runninghub_provider(const Json& provider) {
  // The id alone is enough, so an entry under this built-in id counts even when its protocol says
  // otherwise.
  return helpers::provider_protocol(provider) == "runninghub" || lowered_member(provider, "id") == "runninghub";
}

bool is_jimeng_provider(const Json& provider) {
  return helpers::provider_protocol(provider) == "jimeng" || lowered_member(provider, "id") == "jimeng";
}

std::string avatar_platform_for_provider(const Json& provider) {
  if (!present(provider)) return "";
  // This test comes first because it also goes by domain: an entry with the "volcengine" protocol
  // whose base URL names the gateway's domain gives "apimart".
  if (is_apimart_provider(provider)) return "apimart";
  if (is_volcengine_provider(provider)) return "volcengine";
  return "";
}

bool provider_supports_avatar(const Json& provider) {
  return tables::contains(tables::AVATAR_SUPPORTED_PLATFORMS, avatar_platform_for_provider(provider));
}

// A path stored in the entry under `key` wins over `default_path`. Without one, the default path
// is joined to the base URL, with care not to repeat a version segment that both contain.
std::string provider_endpoint_url(const Settings& settings, const Json& provider,
                                  std::string_view key, std::string_view default_path) {
  const Json* base_value = value::get(provider, "base_url");
  const std::string base_url =
      detail::bare_url(value::is_empty(base_value) ? settings.ai_base_url : detail::text_of(base_value));
  const std::string override_path(text::trim(detail::member_of(provider, key)));
  if (!override_path.empty()) {
    if (starts_with_http(override_path)) return detail::rstrip_slashes(override_path);
    const helpers::UrlParts parts = helpers::split_url(base_url);
    // A stored path replaces the whole path of the base URL: with a base ending in "/v1" and
    // "/custom/images" stored, the result is the host followed by "/custom/images". No separator
    // is inserted, so the stored path must bring its leading slash.
    if (!parts.scheme.empty() && !parts.netloc.empty()) return parts.scheme + "://" + parts.netloc + override_path;
    return override_path;
  }
  const std::string path = detail::rstrip_slashes(text::lower(helpers::split_url(base_url).path));
  // Such a base URL is already the complete drawing endpoint, so the two image paths are not
  // appended to it. The lowered path serves only this comparison; the URL is returned in its own
  // spelling.
  if (text::ends_with(path, "/draw/completions") &&
      (default_path == "/v1/images/generations" || default_path == "/v1/images/edits")) {
    return base_url;
  }
  // A base ending in "/v1" with "/v1/images/edits" gives one "/v1", not two. The added slash keeps
  // "/v1" from matching a path such as "/v1beta/models". When base and path name different
  // versions, the path is appended whole.
  for (std::string_view prefix : {"/api/v3", "/v1beta", "/v1", "/v2"}) {
    if (text::ends_with(base_url, prefix) && text::starts_with(default_path, std::string(prefix) + "/")) {
      return base_url + std::string(default_path.substr(prefix.size()));
    }
  }
  return base_url + std::string(default_path);
}

std::string runninghub_endpoint_url(const ProviderOptions& options, const Json& provider,
                                    std::string_view path) {
  return runninghub_base(options, provider) + std::string(path);
}

std::string runninghub_openapi_base_url(const ProviderOptions& options, const Json& provider) {
  std::string base = runninghub_base(options, provider);
  // A base that already ends in this path is kept, so it is not doubled.
  return text::ends_with(base, "/openapi/v2") ? base : base + "/openapi/v2";
}

std::string runninghub_openapi_url(const ProviderOptions& options, const Json& provider,
                                   std::string_view path) {
  // A full URL is returned as given, apart from outer blanks. Otherwise leading slashes are
  // dropped so that exactly one separates the parts: "//a/b" gives the root followed by "/a/b",
  // and an empty path or "/" gives the root alone.
  std::string_view p = text::trim(path);
  if (text::starts_with(p, "http://") || text::starts_with(p, "https://")) return std::string(p);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  const std::string root = runninghub_openapi_base_url(options, provider);
  return p.empty() ? root : root + "/" + std::string(p);
}

http::HeaderList api_headers(const Config& config, bool json_body, const Json& provider,
                             std::string_view model) {
  std::string key;
  bool gemini_native = false;
  if (present(provider)) {
    const std::string protocol = effective_protocol(provider, model);
    gemini_native = is_gemini_native_protocol(protocol);
    const std::string id = detail::member_of(provider, "id");
    // Vertex uses an access token from one fixed variable; the other protocols use a variable
    // derived from the entry's id. Because the protocol depends on the model, two models of one
    // entry can need different variables.
    const std::string variable =
        protocol == "gemini-vertex" ? std::string("VERTEX_AI_ACCESS_TOKEN") : keys::provider_key_env(id);
    // The value from config.env() wins, and the second lookup runs only when it is empty.
    // provider_secrets must keep the same two sources, or a key sent from here could go unmasked.
    key = config.env().value(variable);
    if (key.empty()) key = config.read_api_env_value(variable);
    // A missing key ends the call with a 400 before any header is built, so no request goes out
    // without credentials. The message names the entry, or its id when the name is empty.
    if (key.empty()) {
      std::string name = detail::member_of(provider, "name");
      if (name.empty()) name = id;
      throw http::Error(400, "未配置 " + name + " 的 API Key，请在 API 平台管理中填写。");
    }
  } else {
    key = config.settings()->ai_api_key;
    if (key.empty()) throw http::Error(400, "未配置 COMFLY_API_KEY，请在 API/.env 中填写。");
  }
  http::HeaderList headers;
  headers.emplace_back("Accept", "application/json");
  // The native protocol takes the key as it is in its own header; the others carry it as a bearer
  // value in Authorization.
  if (gemini_native) {
    headers.emplace_back("x-goog-api-key", key);
  } else {
    headers.emplace_back("Authorization", keys::bearer_auth_value(key));
  }
  if (json_body) headers.emplace_back("Content-Type", "application/json");
  return headers;
}

keys::Scrubber provider_secrets(const Config& config, const Json& provider) {
  keys::Scrubber sent;
  if (!present(provider)) {
    sent.add(config.settings()->ai_api_key);
    return sent;
  }
  // No model is given here, so it is not known which of the two variables api_headers would use,
  // and both values are added. Unlike there, a missing key is no error.
  for (const std::string& variable :
       {keys::provider_key_env(detail::member_of(provider, "id")), std::string("VERTEX_AI_ACCESS_TOKEN")}) {
    std::string key = config.env().value(variable);
    if (key.empty()) key = config.read_api_env_value(variable);
    sent.add(key);
  }
  return sent;
}

}  // namespace morvat::providers
