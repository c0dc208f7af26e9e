#pragma once
// Request fields turned into the values the Jimeng command-line tool takes on its command line:
// aspect ratio, image model version and resolution type, video model version, resolution and
// duration, and the role and URL of a video reference. Pure; nothing here fails on odd input: an
// empty result tells the caller to leave the flag out.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "models/generation.hpp"

namespace morvat::jimeng {

// A whole number as the tool settings and durations are read: blanks around it, one optional
// sign, ASCII digits only ("7.5", "900.0", "1_000" and "" are none). A value past 64 bits
// saturates, so a clamp that follows still gives the right end.
std::optional<std::int64_t> whole_number(std::string_view text);

// The ratios a size is snapped to, in tie-break order.
inline constexpr std::array<std::pair<int, int>, 8> kRatioChoices = {
    {{21, 9}, {16, 9}, {3, 2}, {4, 3}, {1, 1}, {3, 4}, {2, 3}, {9, 16}}};

// The choice nearest to width/height of a "WxH" size ("x", "X" or "*", blanks allowed), the
// earlier one on a tie, as "W:H"; `fallback` when the size gives no width or height.
std::string jimeng_ratio_from_size(std::string_view size, std::string_view fallback = "1:1");

// The leftmost "digits.digits" in the model name (ASCII digits), or "".
std::string jimeng_normalize_image_model(std::string_view model);
// That version when the mode allows it ("image2image": 4.0 4.1 4.5 4.6 5.0; any other mode also
// 3.0 and 3.1), else "".
std::string jimeng_image_model_version(std::string_view model, std::string_view mode = "text2image");
// "1k", "2k" or "4k": asked by the model name ("4k", then "1k", then "2k") or by the size (longer
// side past 2048: "4k"), then held to what the mode and version allow.
std::string jimeng_image_resolution(std::string_view model, std::string_view size,
                                    std::string_view mode = "text2image");

// The tool's name of the video model version found in the name (trimmed, lower-cased), or "".
std::string jimeng_video_model_version(std::string_view model);
// "1080P" only for a 1080P request (or a model name with "1080" and no usable request) on a
// version that may render it; else "720P".
std::string jimeng_video_resolution(std::string_view model, std::string_view resolution);
// The same in lower case.
std::string jimeng_video_resolution_arg(std::string_view model, std::string_view resolution);
// The whole seconds the model's version allows, both ends included.
std::pair<std::int64_t, std::int64_t> jimeng_video_duration_range(std::string_view model);
// The requested duration (a number or its text; null or blank: 5) held to that range; what is no
// whole number gives 5 held to the range.
std::int64_t jimeng_video_duration(const Json& duration, std::string_view model = {});
// The ratio, trimmed, when it is one of the six the video sub-commands take; else "".
std::string jimeng_video_ratio_arg(std::string_view aspect_ratio);

// A reference's role lower-cased (not trimmed) and its URL trimmed (case kept).
std::string jimeng_video_ref_role(const models::AIReference& ref);
std::string jimeng_video_ref_url(const models::AIReference& ref);

// Appends "--model_version=<version>" (include_model and a known version) and then
// "--video_resolution=<720p|1080p>" (a non-empty requested resolution).
void jimeng_append_model_resolution_args(std::vector<std::string>& args, const models::CanvasVideoRequest& payload,
                                         bool include_model = false);

}  // namespace morvat::jimeng
