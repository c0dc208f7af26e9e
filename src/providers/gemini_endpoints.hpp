#pragma once
// The Vertex AI addresses an entry names: its model root and the publisher model list the
// connection test asks. No credential enters a URL built here: the access token travels in the
// request headers. The generateContent calls of the image adapter are in
// generation/adapters/gemini_payloads.hpp.
#include <string>

#include "core/json.hpp"

namespace morvat::providers {

// The Vertex AI model root of an entry: <base>/v1/projects/<p>/locations/<l>/publishers/<pub>/models
// where the base is the entry's base URL (a trailing "/v1" dropped) or the regional endpoint of
// the location. Throws http::Error 400 "Vertex AI 未配置 Google Cloud Project ID" without a project.
std::string vertex_api_root(const Json& provider);

// The publisher model list the connection test asks: <base>/v1/publishers/<pub>/models, with the
// base and publisher read as for the root. Needs no project and never fails.
std::string vertex_publisher_models_url(const Json& provider);

// "https://<location>-" + the regional Vertex AI host: the base of an entry without one.
std::string vertex_regional_base_url(const std::string& location);

}  // namespace morvat::providers
