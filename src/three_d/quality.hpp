#pragma once
// Quality tiers of a 3D job: "fast", "standard" (the default) and "fine".
#include <array>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvat::three_d {

inline constexpr std::array<std::string_view, 3> THREE_D_QUALITY_TIERS = {"fast", "standard", "fine"};

// Clamp the frontend quality tier to a known value (default standard): the value's text form,
// trimmed and lower-cased, when it names a tier; "standard" for anything else.
std::string three_d_normalize_quality(const Json& value);

// The one-line modelling directive of the (normalised) tier.
std::string_view three_d_quality_directive(const Json& quality);

}  // namespace morvat::three_d
