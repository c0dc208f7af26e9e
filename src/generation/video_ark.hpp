#pragma once
// The body of one Volcano Engine Ark video task (Seedance models): a content list holding the
// prompt, the image references with their frame roles, the video references (a private asset
// passed on, anything else as still frames) and the reference audio, plus the Seedance 2.0 rules
// for duration and resolution that the APIMart body applies too. Building the body blocks its
// thread (frame extraction, ffprobe): run it on a worker or the outside-call executor.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/tables.hpp"
#include "media/audio_probe.hpp"
#include "media/cloud_call.hpp"
#include "media/video_frames.hpp"
#include "models/generation.hpp"

namespace morvat::generation {

// Appended (on its own line) to the prompt when a character identity sheet is among the images.
inline constexpr std::string_view CHARACTER_IDENTITY_LOCK_TEXT =
    "Character identity lock: image 2 is a multi-view character identity sheet. Treat all full-body, "
    "half-body, side-profile, back-view, outfit and face close-up views in image 2 as the same person. "
    "Preserve the same identity, facial features, hairstyle, outfit, body type, age, gender expression "
    "and overall temperament. Do not replace the person, change the face, invent another person, or "
    "treat image 2 as only a loose style reference.";

inline constexpr tables::Texts<4> CHARACTER_REFERENCE_ROLES = {
    "person_reference_image", "character_reference_image", "multi_view_character_reference",
    "identity_reference_image"};

// Whether one of the first nine images (with or without a URL) carries a character role.
bool has_character_reference(const std::vector<models::AIReference>& images);

// The model name, trimmed and lower-cased with "_" and "." read as "-", contains "seedance-2-0".
bool is_volcengine_seedance2_model(std::string_view model);

// Whole seconds: the duration cut toward zero (5 when it is no number); Seedance 2.0 snaps to the
// nearest of 4, 6, 8, 10, 15 (the smaller on a tie), other models clamp to 1..60.
std::int64_t volcengine_video_duration(const Json& duration, std::string_view model = "");

// "480p", "720p" or "1080p" ("auto" and "" count as none, bare numbers gain "p"); Seedance 2.0
// keeps 480p and 720p and turns anything else into "720p"; other models keep the three and give
// "" otherwise (then no resolution is sent).
std::string volcengine_video_resolution(const Json& value, std::string_view model = "");

// The content role of a reference of `kind` ("image", "audio", "video"), or nullopt.
std::optional<std::string> volcengine_content_role(const Json& role, std::string_view kind = "image");

struct ArkBodyDeps {
  const media::CloudCall& call;  // frames of remote reference videos; console lines
  media::FrameOptions frames;    // its guard carries this server's port
  media::AudioProbeOptions audio;
};

// The task body {model, content, duration, ratio?, resolution?, watermark?, generate_audio?,
// camerafixed?, seed?}. `request.prompt` is already trimmed. Throws Error 400 "参考音频时长 …" for
// a stored reference audio outside 1.8..15.2 s, and selected_model's 400s.
Json build_volcengine_video_body(const models::CanvasVideoRequest& request, const ArkBodyDeps& deps);

}  // namespace morvat::generation
