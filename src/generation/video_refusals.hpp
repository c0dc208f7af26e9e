#pragma once
// The user's text for an upstream refusal of a video request: models the upstream does not know
// (with its list of valid ones), no channel for the model, an unsupported duration, reference
// audio out of range, real-person reference pictures; anything else quotes the upstream. Pure.
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvat::generation {

// `text` is the upstream's whole answer (quoted at most by its head); `provider` the entry (its name, else id, and base_url
// are named); `model` the model the request asked for.
std::string explain_video_refusal(std::string_view text, const Json& provider, std::string_view model);

}  // namespace morvat::generation
