#pragma once
// The body of one APIMart video task: every image, video and audio reference made readable by
// the gateway (uploaded when needed), model, duration, size and resolution chosen, the identity
// lock added for a character sheet and the trusted references named in the prompt. Blocks its
// thread while references upload.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "media/cloud_call.hpp"
#include "models/generation.hpp"

namespace morvat {
class Config;
}

namespace morvat::generation {

// Makes one reference of `kind` ("video", "image" or "audio") readable by the gateway: a URL, or
// "ERR:" followed by the reason for the user.
using ApimartUploader = std::function<std::string(std::string_view kind, const Json& ref)>;

// The media hand-off's APIMart uploads for `provider`, on `call`.
ApimartUploader apimart_uploader(const media::CloudCall& call, const Json& provider);

// Whole seconds: the duration cut toward zero (5 when it is no number); "omni-flash" models snap
// to the nearest of 4, 6, 8, 10 (the smaller on a tie), others clamp to 4..15.
std::int64_t apimart_video_duration(const Json& duration, std::string_view model = "");

// "16:9", "9:16", "1:1", "4:3", "3:4", "21:9" or "adaptive" ("keep_ratio" is "adaptive"); any
// other value, and an empty one, gives "16:9".
std::string apimart_video_size(const Json& size);

// A reference as error texts show it: a data URL as its head and ";base64,...", anything else
// cut to 120 characters.
std::string invalid_video_image_preview(const Json& value);

// {prompt, model, duration, size, resolution, image_urls?, video_urls?, audio_urls?, seed?,
// return_last_frame?, generate_audio?}. `request.prompt` is already trimmed. Throws Error 400 for
// the first unusable video, for images of which none could be made readable, and for the first
// unusable audio (checked in that order, each before the next kind is uploaded), and
// selected_model's 400s. `config` words a video the uploader answered with no usable text.
Json build_apimart_video_body(const models::CanvasVideoRequest& request, const ApimartUploader& upload,
                              const Config& config);

}  // namespace morvat::generation
