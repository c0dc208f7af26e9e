#pragma once
// What a video task accepts as a reference and where a provider's video gateway lives: read by
// the media hand-off, the avatar uploads and the video generation routes alike.
#include <string>

#include "core/json.hpp"

namespace morvat {
struct Settings;
}

namespace morvat::media {

// True for a text that, trimmed, begins "http://", "https://" or "asset://" (exact case).
bool valid_apimart_video_image_input(const Json& value);

// The provider's gateway root: its base_url, else the AI_BASE_URL setting, without trailing "/";
// a final "/api/v3" cut for a Volcano Engine entry, a final "/v1" or "/v2" segment for any other.
// "" when neither is set.
std::string video_api_root(const Settings& settings, const Json& provider);

}  // namespace morvat::media
