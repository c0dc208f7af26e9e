#pragma once
// Addresses of generateContent on the Gemini API and on Vertex AI, and the request bodies posted
// there (image parts of the references, the two payload variants). No credential enters a URL
// built here: the key or access token travels in the request headers.
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/locations.hpp"
#include "diagnostics/console.hpp"

namespace morvat {
struct Settings;
}

namespace morvat::providers {

// The Vertex AI model root of an entry: <base>/v1/projects/<p>/locations/<l>/publishers/<pub>/models
// where the base is the entry's base URL (a trailing "/v1" dropped) or the regional endpoint of
// the location. Throws http::Error 400 "Vertex AI 未配置 Google Cloud Project ID" without a project.
std::string vertex_api_root(const Json& provider);

// The publisher model list the connection test asks: <base>/v1/publishers/<pub>/models, with the
// base and publisher read as for the root. Needs no project and never fails.
std::string vertex_publisher_models_url(const Json& provider);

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

// "https://<location>-" + the regional Vertex AI host: the base of an entry without one.
std::string vertex_regional_base_url(const std::string& location);

}  // namespace morvat::providers
