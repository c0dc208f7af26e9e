#pragma once
// Pictures on this computer copied into the uploads folder as references (POST
// /api/ai/import-local-image). The route admits this machine only and the page's own origin.
#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "core/locations.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "models/settings.hpp"

namespace morvat::media {

// Checks and copies one picture (a normalised local path) into the uploads folder, reusing an
// identical upload; {"url", "name", "kind": "image"}. Throws http::Error: 400 for an extension
// other than png/jpg/jpeg/webp/gif, an empty file or one that is no picture; 404 when it is no
// readable regular file; 413 past `max_bytes` (at most max_bytes + 1 bytes are ever read); 500
// when reading fails.
Json import_local_image_file(const Locations& loc, const std::string& path, std::int64_t max_bytes);

// The route: `path` then `paths`, blank ones dropped, the first 20 imported in order; the first
// refusal ends the request (copies already made stay). {"files": [...]}.
http::Response import_local_ai_reference(http::Request& request, const Locations& loc, std::int64_t max_bytes,
                                         const models::Limits& limits);

}  // namespace morvat::media
