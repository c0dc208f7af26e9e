#pragma once
// What the registry needs of the Gemini and Vertex AI side: which protocols speak the Gemini API
// natively, the model ids of its lists, and the inline image of a Gemini answer. The Vertex AI
// addresses are in providers/gemini_endpoints.hpp.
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

// A model name of the Gemini API as a bare id: trimmed, one leading "models/" (that case) removed.
std::string gemini_model_id(const Json& raw_name);

// Whether an entry of a Gemini model list (an object, or a bare name) is an image model: its
// text mentions "imagen"; or, for a "gemini-" id, it supports "generateContent" and its text
// mentions "image"; or, for other ids, its text mentions "image". The text is name, id, model,
// displayName and description. Anything else is not.
bool is_gemini_image_model(const Json& model);

// The `inlineData` object of the first inline image of a Gemini answer (its "data" not empty),
// where it lies in `data`; nullptr when the answer carries none.
const Json* find_gemini_inline_data(const Json& data);

// The first inline image of a Gemini answer as an image result {"type": "b64", "value": data,
// "mime_type": ...}; nullopt when the answer carries none.
std::optional<Json> extract_gemini_inline_image(const Json& data);

std::string gemini_protocol_text(const Json& protocol);
template <std::same_as<Json> J>
bool is_gemini_native_protocol(const J& protocol) {
  return is_gemini_native_protocol(std::string_view(gemini_protocol_text(protocol)));
}

}  // namespace morvat::providers
