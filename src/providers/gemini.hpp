#pragma once
// What the registry needs of the Gemini and Vertex AI side: which protocols speak the Gemini API
// natively, the Vertex AI model root of an entry, and the inline image of a Gemini answer.
#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvat::providers {

// True for "gemini" and "google-generative-language" (trimmed, any case); "gemini-vertex" is not.
bool is_gemini_native_protocol(std::string_view protocol);
template <std::same_as<Json> J>
bool is_gemini_native_protocol(const J& protocol);

// The Vertex AI model root of an entry: <base>/v1/projects/<p>/locations/<l>/publishers/<pub>/models
// where the base is the entry's base URL (a trailing "/v1" dropped) or the regional endpoint of
// the location. Throws http::Error 400 "Vertex AI 未配置 Google Cloud Project ID" without a project.
std::string vertex_api_root(const Json& provider);

// The first inline image of a Gemini answer as an image result {"type": "b64", "value": data,
// "mime_type": ...}; nullopt when the answer carries none.
std::optional<Json> extract_gemini_inline_image(const Json& data);

std::string gemini_protocol_text(const Json& protocol);
template <std::same_as<Json> J>
bool is_gemini_native_protocol(const J& protocol) {
  return is_gemini_native_protocol(std::string_view(gemini_protocol_text(protocol)));
}

}  // namespace morvat::providers
