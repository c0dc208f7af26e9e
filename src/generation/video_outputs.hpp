#pragma once
// The video URLs of an upstream video answer, however the provider nests them. Pure.
#include <string>
#include <vector>

#include "core/json.hpp"

namespace morvat::generation {

// Distinct result URLs (texts beginning "http://", "https://", "/output/" or "/assets/", exactly)
// in the order found: the answer, then the objects of its "data" and "content", then the objects
// of those nodes' "result"; in each node "videos", "outputs", "content" (when set), then every
// key of VIDEO_URL_KEYS; inside nested objects "videos", "outputs", "data", "result", "content",
// then VIDEO_URL_KEYS; lists element by element. [] for an answer that is no object.
std::vector<std::string> video_output_urls(const Json& raw);

}  // namespace morvat::generation
