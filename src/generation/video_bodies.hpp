#pragma once
// The JSON bodies of the two video dialects the canvas video route speaks itself: the generic
// OpenAI-style video API and the Yuli gateway's classic API. Reference pictures that are stored
// here go inline as data URLs, at most 1536 pixels on the longer side.
#include "core/json.hpp"
#include "core/locations.hpp"
#include "models/generation.hpp"

namespace morvat::generation {

// prompt, model (default "veo3-fast"), duration, watermark, then when set: aspect_ratio and
// ratio, size, resolution, images (the first 4 references with a URL, inlined; one that cannot
// be read is left out), videos (without empty ones), enhance_prompt, enable_upsample, seed,
// camerafixed, return_last_frame, generate_audio. Throws http::Error 400 for a bad model name.
Json generic_video_body(const Locations& loc, const models::CanvasVideoRequest& request);

// model (default "veo3.1-fast"), prompt, enhance_prompt (true when the prompt holds any
// non-ASCII character), then when set: images (the first 3 references: http(s) URLs as they are,
// others inlined, empty ones left out), aspect_ratio (only "9:16" or "16:9"), enable_upsample.
Json yuli_classic_video_body(const Locations& loc, const models::CanvasVideoRequest& request);

}  // namespace morvat::generation
