#pragma once
// What the Gemini image adapter posts: the generateContent payloads and their redacted copies for
// debug lines, the image configuration of a size, the image parts of the references, and the
// generateContent addresses on the Gemini API and on Vertex AI. No credential enters a URL built
// here: the key or access token travels in the request headers.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/locations.hpp"
#include "diagnostics/console.hpp"

namespace morvat {
struct Settings;
}

namespace morvat::generation {

// ---- generateContent payloads --------------------------------------------------------------------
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

// ---- generateContent addresses and request bodies ----------------------------------------------

// generateContent on the Gemini API: the entry's "image_generation_endpoint" override when set,
// else its base URL (AI_BASE_URL when none) + "/v1beta/models/<model>:generateContent", the
// version not repeated after a base ending "/v1beta". The model is percent-encoded, "/" included.
std::string gemini_endpoint_url(const Settings& settings, const Json& provider, std::string_view model);

// generateContent on Vertex AI: the override as above (no project needed), else the entry's
// Vertex root + "/<model>:generateContent" (throws 400 without a project).
std::string vertex_endpoint_url(const Settings& settings, const Json& provider, const Json& model);

// The image part of one reference: a stored local picture inline as a data URL of at most 1536
// pixels, a data URL of an image inline as it is, an http(s) URL as a file part ("image/png");
// null for anything else.
Json gemini_reference_part(const Locations& loc, const Json& ref,
                           const diagnostics::LineSink& console = diagnostics::stdout_lines());

// The two payloads the adapter posts in turn: with the image configuration of `size`, then the
// same without it. The first 16 references give the parts (one that yields none is not
// replaced); each is read and encoded once, both payloads carry the same parts.
Json gemini_generate_content_variants(const Locations& loc, std::string_view prompt, std::string_view size,
                                      const Json& reference_images,
                                      const diagnostics::LineSink& console = diagnostics::stdout_lines());

}  // namespace morvat::generation
