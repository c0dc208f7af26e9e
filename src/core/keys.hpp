#pragma once
// API keys of the configured AI platforms: one environment variable per provider, filled from
// API/.env; the Authorization value built from a key, the masked form shown to users, and the
// check of a provider's own endpoint paths.
#include <concepts>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvat {

class Config;

namespace keys {

// The variable that holds a provider's key: COMFLY_API_KEY, MODELSCOPE_API_KEY,
// RUNNINGHUB_API_KEY, ARK_API_KEY (volcengine), VERTEX_AI_ACCESS_TOKEN (gemini-vertex); any other
// id gives "API_PROVIDER_" + the id with every character outside ASCII letters and digits turned
// into "_", upper-cased + "_KEY". The id is used as given (not trimmed, case kept).
std::string provider_key_env(std::string_view provider_id);

// Fixed names of the extra keys.
std::string runninghub_wallet_key_env();    // "RUNNINGHUB_WALLET_API_KEY"
std::string volcengine_access_key_env();    // "VOLCENGINE_ACCESS_KEY_ID"
std::string volcengine_secret_key_env();    // "VOLCENGINE_SECRET_ACCESS_KEY"

// A provider's key: the id trimmed and lower-cased, then its variable in the environment when not
// empty (returned untrimmed), else its line in API/.env, else (for "modelscope" only) the
// MODELSCOPE_API_KEY setting; "" when none. Never throws.
std::string provider_env_key_value(const Config& config, std::string_view provider_id);

// The extra keys: the environment when not empty, else API/.env ("" when none).
std::string runninghub_wallet_key_value(const Config& config);
std::string volcengine_access_key_value(const Config& config);
std::string volcengine_secret_key_value(const Config& config);

// The Volcano Engine Ark key: `explicit_key` trimmed when not empty, else the "volcengine" key.
std::string volcengine_provider_api_key(const Config& config, std::string_view explicit_key = "");

// The key without a leading scheme word: the text trimmed; when it begins with `scheme` (any
// letter case, taken literally) followed by white space, that word and the white space go; the
// rest trimmed. "Bearer" alone keeps its word.
std::string strip_auth_scheme(std::string_view value, std::string_view scheme = "Bearer");

// "Bearer " + the key without its own scheme word; "" when no key is left.
std::string bearer_auth_value(std::string_view value);

// "" for no key; eight bullets and the last four characters for a key longer than four
// characters; the eight bullets alone otherwise.
std::string mask_secret(std::string_view value);

// A provider's own endpoint: "" (none), an http(s) URL without trailing "/" (a host is required),
// or a path beginning with "/" kept as it is; at most 300 characters and no white space. Anything
// else throws http::Error 400 whose detail begins with `label`.
std::string normalize_endpoint_override(std::string_view value, std::string_view label);

// The same for a JSON value ("any value"): null counts as "", a string as itself, anything else
// as its text form.
std::string text_of(const Json& value);
template <std::same_as<Json> J>
std::string strip_auth_scheme(const J& value, std::string_view scheme = "Bearer") {
  return strip_auth_scheme(std::string_view(text_of(value)), scheme);
}
template <std::same_as<Json> J>
std::string bearer_auth_value(const J& value) {
  return bearer_auth_value(std::string_view(text_of(value)));
}
template <std::same_as<Json> J>
std::string normalize_endpoint_override(const J& value, std::string_view label) {
  return normalize_endpoint_override(std::string_view(text_of(value)), label);
}

}  // namespace keys
}  // namespace morvat
