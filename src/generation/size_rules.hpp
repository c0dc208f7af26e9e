#pragma once
// Size rules of particular image services and of chat requests: the gpt-image-2 limits and its
// request grid, the (ratio, resolution) pair of the APIMart gateway and the Gemini image
// configuration, the Seedream sizes of Volcano Engine, and the size a chat message asks for.
// Pure functions over their arguments and constant tables; they never fail. Sizes are read with
// helpers::parse_size_pair and written as "WxH".
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace morvat::generation {

inline constexpr std::int64_t GPT_IMAGE2_MAX_EDGE = 3840;
inline constexpr std::int64_t GPT_IMAGE2_MAX_PIXELS = 8294400;  // 3840 x 2160
inline constexpr std::int64_t GPT_IMAGE2_MIN_PIXELS = 655360;   // 1024 x 640, after a shrink

inline constexpr std::int64_t VOLCENGINE_MIN_PIXELS = 3686400;  // 1920 x 1920
inline constexpr std::int64_t VOLCENGINE_MIN_EDGE = 1536;
inline constexpr std::int64_t VOLCENGINE_MAX_EDGE = 4096;

struct RatioChoice {
  int width;
  int height;
  std::string_view label;
};
// In this order: the order breaks ties of the nearest-ratio choice.
inline constexpr std::array<RatioChoice, 11> VOLCENGINE_RATIO_CHOICES = {{
    {1, 1, "1:1"}, {4, 3, "4:3"}, {3, 4, "3:4"}, {16, 9, "16:9"}, {9, 16, "9:16"}, {21, 9, "21:9"},
    {9, 21, "9:21"}, {3, 2, "3:2"}, {2, 3, "2:3"}, {5, 4, "5:4"}, {4, 5, "4:5"}}};
inline constexpr std::array<RatioChoice, 15> APIMART_RATIO_CHOICES = {{
    {1, 1, "1:1"}, {3, 2, "3:2"}, {2, 3, "2:3"}, {4, 3, "4:3"}, {3, 4, "3:4"}, {5, 4, "5:4"},
    {4, 5, "4:5"}, {16, 9, "16:9"}, {9, 16, "9:16"}, {2, 1, "2:1"}, {1, 2, "1:2"}, {3, 1, "3:1"},
    {1, 3, "1:3"}, {21, 9, "21:9"}, {9, 21, "9:21"}}};

// ---- gpt-image-2 ----------------------------------------------------------------------------

// A size within the limits as it is; a larger one with its ratio clamped to 1:3..3:1 (the long
// edge cut), scaled into the limits on multiples of 16 and grown back to the pixel floor. Text
// that is no size comes back as it is ("auto" when empty).
std::string normalize_gpt_image_2_size(std::string_view size);

// The grid size (multiples of `multiple`) that best keeps the requested ratio and the most
// pixels within the limits: score 8 x ratio deviation + pixel loss, ties to more pixels, then the
// narrower, then the lower size. Text that is no size comes back as it is ("auto" when empty).
std::string normalize_gpt_image_2_request_size(std::string_view size, int multiple = 64);

// Both sides set and the longer above 3840 or the area above 8294400 pixels.
bool gpt_image_2_size_exceeds_supported(std::string_view size);
// The user's message about the gpt-image-2 limit, naming the size (or "未指定").
std::string gpt_image_2_size_error_message(std::string_view size);

// ---- Gateways -------------------------------------------------------------------------------

// (ratio label, resolution "1k"/"2k"/"4k") for a size: a pixel size gives the nearest of the 15
// ratios and its tier; "1k"/"2k"/"4k" give "1:1" and that word; "auto" or "A:B" (blanks removed)
// give themselves and "1k"; anything else ("1:1", "1k").
std::pair<std::string, std::string> apimart_size_resolution(std::string_view size);

// The size Volcano Engine is asked for: for Seedream models one of eleven sizes of at least
// 3686400 pixels by the nearest ratio (never the requested pixel count); for other models the
// pixel size in canonical form. Words: "4k" 4096x4096, "2k" 2048x2048, else 2048x2048 for
// Seedream, the text unchanged for others ("1024x1024" when empty).
std::string normalize_volcengine_size(std::string_view size, std::string_view model = {});

// ---- Chat -----------------------------------------------------------------------------------

// The size a chat message asks for: its first explicit size "WxH" (3 to 5 digits each, "x", "X",
// "×" or "*") when both sides are at least 256; else the first ratio of 1, 2, 3, 4, 9, 16 that is
// one of the seven chat ratios, as its standard size, or its 2K size when the text asks for 2K or
// high definition or the current size's long edge is at least 1500; else "".
std::string chat_prompt_size_override(std::string_view message, std::string_view current_size = {});

}  // namespace morvat::generation
