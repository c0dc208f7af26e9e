#pragma once
// The Agnes video gateway's own dialect: an explicit pixel size, frame count and frame rate,
// reference images as URLs the gateway fetches (local pictures published on a temporary file
// host first), one or several images (key-frame mode), and a video id followed on the gateway's
// query endpoint with growing pauses. Blocks its thread.
#include <string>
#include <utility>

#include "core/json.hpp"

namespace morvat::generation {

// (width, height): the base size of the ratio ("16:9" when empty; 1152x768 for an unknown one)
// scaled by the resolution (480p 0.625, 1080p 1.5, anything else 1), each side a multiple of 8
// (the eighth rounded half to even) and at least 64.
std::pair<int, int> agnes_video_dimensions(std::string_view aspect_ratio = "", std::string_view resolution = "");

// (num_frames, frame_rate): seconds 1..18 (5 when empty, zero or not a whole number; fractions
// cut), frame rate 1..60 (24 likewise), frames 8n+1 within 9..441 nearest to seconds x rate.
std::pair<int, int> agnes_video_frame_count(const Json& duration, const Json& fps = Json(24));

}  // namespace morvat::generation
