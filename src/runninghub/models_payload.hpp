#pragma once
// The RunningHub model catalog shown on the settings page.
#include "core/json.hpp"

namespace morvat::runninghub {

// The catalog for a RunningHub record (id, name, base_url, protocol, api_key): total,
// image_models, chat_models, video_models, all, protocol "runninghub", raw {registry_count,
// source}, message. This version has no registry lookup yet, so it answers the built-in fallback
// lists, as the lookup does when no source delivers.
Json runninghub_models_payload(const Json& record);

}  // namespace morvat::runninghub
