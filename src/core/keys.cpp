/*
 * Turns a provider id into a variable name, looks that name up in the environment and then in the
 * settings file, and hands back an empty string when neither has a value. Other helpers work on
 * text already in hand: they shape a key for an Authorization header, mask it for display, or
 * check an endpoint override and throw Error 400 when it does not fit.
 */
#include "core/keys.hpp"

#include "core/config.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "core/error.hpp"

namespace morvat::keys {

namespace {

constexpr std::string_view kBullets = "••••••••";

bool ascii_alnum(char32_t cp) {
  return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9');
}

// The environment when it holds a non-empty value, else the settings file.
std::string env_then_file(const Config& config, const std::string& name) {
  // A variable that is set but empty counts as missing, so it cannot hide the value in the file.
  if (std::string value = config.env().value(name); !value.empty()) return value;
  return config.read_api_env_value(name);
}

}  // namespace

std::string text_of(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return value::text_form(value);
}

// The named ids are matched exactly, so a caller with user input normalises it first, as
// provider_env_key_value does. Other ids are built one character at a time: "my-api.2" gives
// "API_PROVIDER_MY_API_2_KEY". Ids that differ only in letter case or punctuation therefore share
// a variable.
std::string provider_key_env(std::string_view provider_id) {
  if (provider_id == "comfly") return "COMFLY_API_KEY";
  if (provider_id == "modelscope") return "MODELSCOPE_API_KEY";
  if (provider_id == "runninghub") return "RUNNINGHUB_API_KEY";
  if (provider_id == "volcengine") return "ARK_API_KEY";
  if (provider_id == "gemini-vertex") return "VERTEX_AI_ACCESS_TOKEN";
  std::string name = "API_PROVIDER_";
  for (char32_t cp : text::to_u32(provider_id)) {
    if (!ascii_alnum(cp)) {
      name.push_back('_');
    } else if (cp >= U'a' && cp <= U'z') {
      name.push_back(static_cast<char>(cp - U'a' + U'A'));
    } else {
      name.push_back(static_cast<char>(cp));
    }
  }
  return name + "_KEY";
}

std::string runninghub_wallet_key_env() { return "RUNNINGHUB_WALLET_API_KEY"; }
std::string volcengine_access_key_env() { return "VOLCENGINE_ACCESS_KEY_ID"; }
std::string volcengine_secret_key_env() { return "VOLCENGINE_SECRET_ACCESS_KEY"; }

std::string provider_env_key_value(const Config& config, std::string_view provider_id) {
  const std::string id = text::lower(text::trim(provider_id));
  if (std::string key = env_then_file(config, provider_key_env(id)); !key.empty()) return key;
  if (id == "modelscope") return config.settings()->modelscope_api_key;
  return "";
}

std::string runninghub_wallet_key_value(const Config& config) {
  return env_then_file(config, runninghub_wallet_key_env());
}

std::string volcengine_access_key_value(const Config& config) {
  return env_then_file(config, volcengine_access_key_env());
}

std::string volcengine_secret_key_value(const Config& config) {
  return env_then_file(config, volcengine_secret_key_env());
}

std::string volcengine_provider_api_key(const Config& config, std::string_view explicit_key) {
  if (std::string_view key = text::trim(explicit_key); !key.empty()) return std::string(key);
  return provider_env_key_value(config, "volcengine");
}

std::string strip_auth_scheme(std::string_view value, std::string_view scheme) {
  const std::string_view text = text::trim(value);
  if (text.empty()) return "";
  const std::u32string cps = text::to_u32(text);
  const std::size_t word = text::cp_length(scheme);
  // The size test comes first so that cps[word] exists. For "bearer abc" word is 6 and cps[6] is
  // the space, leaving "abc"; "Bearerabc" has no space there and stays whole.
  if (word > 0 && cps.size() > word && text::is_space(cps[word]) &&
      text::lower(text::to_utf8(std::u32string_view(cps).substr(0, word))) == text::lower(scheme)) {
    return std::string(text::trim(text::to_utf8(std::u32string_view(cps).substr(word))));
  }
  return std::string(text);
}

std::string bearer_auth_value(std::string_view value) {
  std::string token = strip_auth_scheme(value, "Bearer");
  return token.empty() ? std::string() : "Bearer " + token;
}

// Lengths count characters, not bytes, so a multi-byte character is not cut. An eight-character
// key shows its characters from index 4 on; one of four or fewer would be shown whole, so it gets
// bullets only.
std::string mask_secret(std::string_view value) {
  if (value.empty()) return "";
  const std::size_t length = text::cp_length(value);
  if (length <= 4) return std::string(kBullets);
  return std::string(kBullets) + text::cp_slice(value, length - 4, 4);
}

std::string normalize_endpoint_override(std::string_view value, std::string_view label) {
  const std::string_view text = text::trim(value);
  if (text.empty()) return "";
  const std::string invalid = std::string(label) + " 不合法，请填写类似 /v1/images/edits 的路径";
  if (text::cp_length(text) > 300) throw Error(400, invalid);
  for (char32_t cp : text::to_u32(text)) {
    if (text::is_space(cp)) throw Error(400, invalid);
  }
  // Eight bytes are enough to hold the longer scheme. Only this copy is lower-cased, so the
  // returned URL keeps its letter case.
  const std::string lowered = text::ascii_lower(text.substr(0, 8));
  for (std::string_view scheme : {"http://", "https://"}) {
    if (lowered.rfind(scheme, 0) == 0) {
      // A URL needs a host; "http://" alone would be stored as "http:".
      const std::string_view rest = text.substr(scheme.size());
      if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') {
        throw Error(400, invalid);
      }
      // The loop stops at the host at the latest, because the check above ensured that a character
      // other than "/" follows the scheme.
      std::string_view url = text;
      while (!url.empty() && url.back() == '/') url.remove_suffix(1);
      return std::string(url);
    }
  }
  if (text.front() == '/') return std::string(text);
  throw Error(400, std::string(label) + " 需要以 /v1/... 开头，或填写完整 http(s) 地址");
}

}  // namespace morvat::keys
