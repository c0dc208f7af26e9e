#pragma once
// The aspect-ratio contract of an image request: one ratio, fixed once, that the size sent to the
// provider, the provider's ratio field, the prompt's directive line and the checks of the returned
// picture all keep. "auto" and its sister words mean "take the ratio of the request's size".
// Pure functions over their arguments and constant tables; they never fail.
//
// Canonical ratio text: an alias ("A3_LANDSCAPE", ...), an explicit A:B as written after
// normalisation (not reduced: "32:18", "1.5:1"), W:H in lowest terms for a ratio taken from a
// size, or "" for none.
#include <array>
#include <concepts>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "helpers/common.hpp"
#include "helpers/image_parsing.hpp"

namespace morvat::generation {

inline constexpr std::string_view USER_ASPECT_RATIO_HARD_OVERRIDE_V1 = "USER_ASPECT_RATIO_HARD_OVERRIDE_V1";

// Drafting-sheet aliases, width over height.
inline constexpr std::array<std::pair<std::string_view, double>, 4> ASPECT_RATIO_ALIASES = {{
    {"A3_LANDSCAPE", 1.4177215189873418},
    {"A3_PORTRAIT", 0.7053571428571429},
    {"A4_LANDSCAPE", 1.411764705882353},
    {"A4_PORTRAIT", 0.7083333333333334},
}};

// The standard output sizes of the quality tiers.
inline constexpr std::array<helpers::SizePair, 3> STANDARD_IMAGE_OUTPUT_SIZES = {{
    {1920, 1080}, {2752, 1536}, {4096, 2304}}};

// "", "NONE", "AUTO", "AUTOMATIC" or "DEFAULT" after trimming and upper-casing (inner blanks
// stay, so "AUTO MATIC" is no token). A JSON value is read by its text form (null, 0 and false as
// "").
bool _is_aspect_ratio_auto(std::string_view raw);
template <std::same_as<Json> J>
bool _is_aspect_ratio_auto(const J& raw) {
  return _is_aspect_ratio_auto(std::string_view(helpers::value_text(raw)));
}

// Width over height: an alias's value, an explicit A:B with both sides above 0, else the size's
// own ratio; 0.0 for none.
double aspect_ratio_value(std::string_view aspect_ratio = {}, std::string_view size = {});

// The canonical ratio text of a requested ratio, falling back on the size's ratio in lowest terms
// when no ratio is asked for. Unrecognised text comes back upper-cased only when the size is
// usable, else "".
std::string canonical_aspect_ratio(std::string_view aspect_ratio = {}, std::string_view size = {});

// The size rewritten to an explicit ratio (an alias or A:B only; the size never counts as a
// source): a size within 2% of it stays (in canonical "WxH" form); otherwise the long edge keeps
// its length and the other edge follows the ratio on multiples of `multiple` (at least one
// multiple; ties of the rounding go to even). An unusable size starts from the long edge 1504.
// Without an explicit ratio the size text comes back unchanged.
std::string align_size_to_aspect_ratio(std::string_view size, std::string_view aspect_ratio, int multiple = 16);

// The one-line ratio directive that heads a prompt, or "" when there is no ratio.
std::string aspect_ratio_prompt_directive(std::string_view aspect_ratio, std::string_view size = {});

// A standard size when the size is one (exact, orientation-sensitive), else the tier's size for
// the quality ("2k"/"medium" 2752x1536, "4k"/"high" 4096x2304), else (0, 0).
helpers::SizePair standard_image_output_size(std::string_view size = {}, std::string_view quality = {});

// The standard size as text when there is one, else the size text unchanged.
std::string canonical_image_generation_size(std::string_view size = {}, std::string_view quality = {});

// The tier size of a request that runs under a contract ratio: canonical_image_generation_size,
// and when that gave a standard size and the ratio is not empty, that size aligned to the ratio
// (the tier's long edge stays, the ratio stays the request's).
std::string contract_generation_size(std::string_view size, std::string_view quality, std::string_view aspect_ratio);

}  // namespace morvat::generation
