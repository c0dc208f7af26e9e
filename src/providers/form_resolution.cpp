/*
 * Works out from a provider form which protocol to speak, which key to use, and which URL and
 * headers ask for the model list. api_key_source_from_payload returns a key together with its
 * origin, and saved_key_may_go_to judges a target URL by that origin, so the whole FormKey has to
 * be kept until the check is done. upstream_models_url and upstream_model_headers both branch on
 * the protocol and need the same one to produce a matching request. The remaining functions build
 * the Vertex AI record, the fixed Ark catalog and the labels used in messages.
 */
#include "providers/form_resolution.hpp"

#include <stdexcept>

#include "core/catalogues.hpp"
#include "core/config.hpp"
#include "core/keys.hpp"
#include "core/tables.hpp"
#include "core/text.hpp"
#include "helpers/protocols.hpp"
#include "http/url.hpp"
#include "providers/gemini.hpp"
#include "providers/gemini_endpoints.hpp"
#include "providers/protocols.hpp"
#include "providers/values.hpp"

namespace morvat::providers {

namespace {

constexpr std::string_view kVertexTokenEnv = "VERTEX_AI_ACCESS_TOKEN";

std::string lower_field(const Json& form, std::string_view key, std::string_view fallback = "") {
  return text::lower(form_field(form, key, fallback));
}

// The address a saved entry's key belongs to: its base URL; for a Vertex AI entry without one,
// the regional endpoint of its location. Built-ins carry their default base after the merge.
std::string owner_base(const Json& entry) {
  std::string base = detail::bare_url(detail::member_of(entry, "base_url"));
  // Without this step a Vertex AI entry that relies on the default endpoint would have no address
  // to compare, and so would own none.
  if (base.empty() && helpers::provider_protocol(entry) == "gemini-vertex") {
    std::string location = text::lower(text::trim(detail::member_of(entry, "vertex_location")));
    base = vertex_regional_base_url(location.empty() ? "us-central1" : location);
  }
  return base;
}

bool same_origin_as(std::string_view base, const http::Url& target) {
  // A base that does not parse matches no target, so its entry cannot release a key.
  const auto owner = http::parse_url(base);
  return owner && http::same_origin(*owner, target);
}

bool entry_with_id_owns(const Json& providers, std::string_view id, const http::Url& target) {
  if (!providers.is_array()) return false;
  for (const Json& entry : providers) {
    // The first entry with the id decides, and a later one with the same id is not tried. The
    // comparison is exact; FormKey already holds the id in lower case.
    if (detail::member_of(entry, "id") == id) return same_origin_as(owner_base(entry), target);
  }
  return false;
}

}  // namespace

std::string form_field(const Json& form, std::string_view key, std::string_view fallback) {
  const Json* v = value::get(form, key);
  // Blanks alone do not take the fallback: "  " is trimmed and returned as "". A caller that needs
  // a non-empty result has to test for it.
  if (v == nullptr || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty())) {
    return std::string(text::trim(fallback));
  }
  return std::string(text::trim(detail::text_of(v)));
}

std::string protocol_from_payload(const Json& form, const ProviderOptions& options) {
  const std::string id = lower_field(form, "provider_id");
  for (std::string_view fixed : {"volcengine", "runninghub", "jimeng"}) {
    if (id == fixed) return id;
  }
  const std::string base = lower_field(form, "base_url");
  for (const std::string& domain : options.runninghub_domains) {
    // An empty domain is skipped because find would match it in every address. The base is in
    // lower case here, so a configured domain must be too in order to match.
    if (!domain.empty() && base.find(domain) != std::string::npos) return "runninghub";
  }
  const std::string protocol = lower_field(form, "protocol", "openai");
  return tables::contains(tables::SUPPORTED_PROVIDER_PROTOCOLS, protocol) ? protocol : "openai";
}

Json vertex_provider_from_payload(const Json& form, std::string_view api_key) {
  std::string id = lower_field(form, "provider_id", "vertex-ai");
  // Needed despite the fallback above, since an id made of blanks comes back as "".
  if (id.empty()) id = "vertex-ai";
  Json record = Json::object();
  record["id"] = id;
  record["name"] = "Google Cloud Vertex AI";
  record["base_url"] = detail::rstrip_slashes(form_field(form, "base_url"));
  record["protocol"] = "gemini-vertex";
  // A key handed in by the caller outranks the typed one, so a resolved key can be used without
  // changing the form.
  record["api_key"] = !api_key.empty() ? std::string(api_key) : form_field(form, "api_key");
  record["vertex_project_id"] = form_field(form, "vertex_project_id");
  record["vertex_location"] = lower_field(form, "vertex_location", "us-central1");
  record["vertex_publisher"] = lower_field(form, "vertex_publisher", "google");
  return record;
}

// Tries the sources in turn and stops at the first non-empty key. If none has one, the result is
// an empty FormKey with source None, so a different source implies a non-empty key.
FormKey api_key_source_from_payload(const Config& config, const Json& form, const ProviderOptions& options,
                                    std::string_view protocol) {
  const std::string typed = form_field(form, "api_key");
  if (!typed.empty()) return {typed, KeySource::Form, {}};
  const std::string id = lower_field(form, "provider_id");
  // A protocol given by the caller replaces the one the form implies. It steers only the shared
  // keys further down, not the lookup by id.
  const std::string p = !protocol.empty() ? text::lower(text::trim(protocol)) : protocol_from_payload(form, options);
  if (!id.empty()) {
    if (id == "runninghub") {
      std::string wallet = config.env().value(keys::runninghub_wallet_key_env());
      if (!wallet.empty()) return {std::move(wallet), KeySource::ProviderVariable, id};
    }
    // An empty variable does not end the search: id "my-vertex" with protocol "gemini-vertex" goes
    // on to the shared Vertex token.
    std::string own = config.env().value(keys::provider_key_env(id));
    if (!own.empty()) return {std::move(own), KeySource::ProviderVariable, id};
  }
  if (p == "gemini-vertex") {
    std::string token = config.env().value(kVertexTokenEnv);
    if (token.empty()) token = config.read_api_env_value(kVertexTokenEnv);
    if (token.empty()) return {};
    return {std::move(token), KeySource::VertexToken, {}};
  }
  if (p == "volcengine") {
    std::string ark = keys::volcengine_provider_api_key(config);
    if (ark.empty()) return {};
    return {std::move(ark), KeySource::ArkKey, {}};
  }
  return {};
}

bool saved_key_may_go_to(const FormKey& key, std::string_view url, const Json& providers) {
  // Returns before the URL is parsed, so a typed key is not held back by it, while a saved key is
  // refused for a URL that does not parse.
  if (key.source == KeySource::Form) return true;
  const auto target = http::parse_url(url);
  if (!target) return false;
  switch (key.source) {
    case KeySource::ProviderVariable:
      return entry_with_id_owns(providers, key.provider_id, *target);
    case KeySource::ArkKey:
      return entry_with_id_owns(providers, "volcengine", *target);
    // The token is not tied to one id, so a match with one Vertex AI entry is enough. Failing
    // that, the target must use https on port 443 and its host must end in "-" plus the regional
    // host name; the bare name without a region in front does not match.
    case KeySource::VertexToken: {
      if (providers.is_array()) {
        for (const Json& entry : providers) {
          if (helpers::provider_protocol(entry) == "gemini-vertex" && same_origin_as(owner_base(entry), *target)) {
            return true;
          }
        }
      }
      // A form without a base URL asks Google's regional endpoint of its location.
      return target->scheme == "https" && http::effective_port(*target) == 443 &&
             text::ends_with(target->host, "-" + std::string(VERTEX_AI_REGIONAL_HOST));
    }
    // Form has already returned above, and None has no key to send. A KeySource added without a
    // case here also ends in the final false, so refusal is the default.
    case KeySource::None:
    case KeySource::Form:
      break;
  }
  return false;
}

std::string upstream_models_url(std::string_view base_url, std::string_view protocol,
                                const ProviderOptions& options) {
  // The base must come without a trailing slash. For "openai", a base ending in "/v1" gets
  // "/models" and one without it gets "/v1/models", but "/v1/" would become "/v1//v1/models".
  const std::string base(base_url);
  if (protocol == "gemini-vertex") throw std::invalid_argument("Vertex AI 模型列表需要 Project ID 和 Region");
  if (is_gemini_native_protocol(protocol)) {
    return base + (text::ends_with(base, "/v1beta") ? "/models" : "/v1beta/models");
  }
  if (protocol == "volcengine") return base + (text::ends_with(base, "/api/v3") ? "/models" : "/api/v3/models");
  if (protocol == "runninghub") return runninghub_openapi_url(options, Json{{"base_url", base}}, "models");
  return base + (text::ends_with(base, "/v1") ? "/models" : "/v1/models");
}

http::HeaderList upstream_model_headers(std::string_view api_key, std::string_view protocol) {
  http::HeaderList headers;
  if (is_gemini_native_protocol(protocol)) {
    headers.emplace_back("x-goog-api-key", std::string(api_key));
  } else {
    headers.emplace_back("Authorization", keys::bearer_auth_value(api_key));
  }
  headers.emplace_back("Accept", "application/json");
  return headers;
}

Json volcengine_default_model_payload(int status, std::string_view message, Json raw) {
  Json videos = Json::array();
  for (std::string_view id : catalogues::VOLCENGINE_DEFAULT_VIDEO_MODELS) videos.push_back(std::string(id));
  Json out = Json::object();
  out["ok"] = true;
  out["protocol"] = "volcengine";
  out["status"] = status;
  out["message"] = message.empty() ? std::string("方舟任务接口可用，模型列表接口未返回模型，已使用默认 Seedance 模型。")
                                   : std::string(message);
  // The count and the copy for video_models are both taken before `videos` is moved into "all";
  // after the move it could no longer be relied on.
  out["model_count"] = videos.size();
  out["image_models"] = Json::array();
  out["chat_models"] = Json::array();
  out["video_models"] = videos;
  out["all"] = std::move(videos);
  out["raw"] = std::move(raw);
  return out;
}

// Used for wording only; no URL is built from it. The Gemini and Ark labels repeat paths written
// out in upstream_models_url, so change them together.
std::string models_endpoint_label(std::string_view protocol) {
  if (is_gemini_native_protocol(protocol)) return "/v1beta/models";
  if (protocol == "volcengine") return "/api/v3/models";
  return "/v1/models";
}

}  // namespace morvat::providers
