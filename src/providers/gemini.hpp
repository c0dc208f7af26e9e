#pragma once
// What the registry needs of the Gemini and Vertex AI side: which protocols speak the Gemini API
// natively, the model ids of its lists, and the inline image of a Gemini answer. The Vertex AI
// addresses are in providers/gemini_endpoints.hpp.
#include <concepts>
#include <cstddef>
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

// The first inline image of a Gemini answer as an image result {"type": "b64", "value": data,
// "mime_type": ...}; nullopt when the answer carries none.
std::optional<Json> extract_gemini_inline_image(const Json& data);

// ---- generateContent payloads and answers ----------------------------------------------------
//
// A payload is {"contents": [{"role": "user", "parts": [{"text": prompt}, image parts...]}],
// "generationConfig": {"responseModalities": ["TEXT", "IMAGE"], "imageConfig"?}}. Image parts are
// {"inlineData": {"mimeType", "data"}} or {"fileData": {"mimeType", "fileUri"}}.

// The payload for the prompt (trimmed; the text part is always there) and the image parts given
// (objects only, in order; moved in, not copied). An empty or null `image_config` adds none.
Json build_gemini_generate_content_payload(std::string_view prompt, Json image_parts = Json(),
                                           const Json& image_config = Json());

// Copies for debug lines: inline image data becomes "<base64:N>" and (answers only) a
// thoughtSignature "<redacted:N>", N the characters of the replaced value (0 when empty). A value
// that is not an object gives {"value": its text form}. Only the debug output builds them.
Json redact_gemini_payload(const Json& payload);
Json redact_gemini_response(const Json& data);

// The characters of a value's text form, 0 for an empty value (the redaction markers' N).
std::size_t redacted_length(const Json* value);

// ---- Image configuration and reference parts -------------------------------------------------

// The model to call: selected_model (default "gemini-3-pro-image"), one leading "models/" removed.
// Throws http::Error 400 for an invalid name.
std::string gemini_model_name(const Json& model);

// {"aspectRatio", "imageSize"} for a requested size: a pixel size gives the nearest of the fifteen
// gateway ratios and "1K"/"2K"/"4K" by its tier; "1K"/"2K"/"4K" give "1:1"; "A:B" gives itself
// (blanks removed) and "1K"; anything else "1:1" and "2K".
Json gemini_image_config(std::string_view size);

std::string gemini_protocol_text(const Json& protocol);
template <std::same_as<Json> J>
bool is_gemini_native_protocol(const J& protocol) {
  return is_gemini_native_protocol(std::string_view(gemini_protocol_text(protocol)));
}

}  // namespace morvat::providers
