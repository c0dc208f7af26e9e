#include "generation/video_agnes.hpp"

#include <algorithm>
#include <cstdint>

#include "core/numbers.hpp"
#include "core/text.hpp"
#include "skills/readings.hpp"

namespace morvat::generation {

namespace {

// A whole-number reading for the frame maths: `fallback` when unreadable or zero.
std::int64_t whole_or(const Json& value, std::int64_t fallback) {
  const std::int64_t n = skills::whole_number(value).value_or(0);
  return n == 0 ? fallback : n;
}

}  // namespace

std::pair<int, int> agnes_video_dimensions(std::string_view aspect_ratio, std::string_view resolution) {
  std::string_view ratio = text::trim(aspect_ratio);
  if (aspect_ratio.empty()) ratio = "16:9";
  struct Base {
    std::string_view ratio;
    int width;
    int height;
  };
  constexpr Base kBases[] = {{"16:9", 1152, 648}, {"9:16", 648, 1152}, {"4:3", 1024, 768}, {"3:4", 768, 1024},
                             {"1:1", 768, 768},   {"21:9", 1280, 544}, {"9:21", 544, 1280}};
  int width = 1152;
  int height = 768;
  for (const Base& base : kBases) {
    if (base.ratio == ratio) {
      width = base.width;
      height = base.height;
    }
  }
  const std::string tier = text::lower(text::trim(resolution));
  const double scale = tier == "480p" ? 0.625 : tier == "1080p" ? 1.5 : 1.0;
  const auto side = [scale](int base) {
    return std::max(64, 8 * static_cast<int>(num::round_half_even(base * scale / 8.0)));
  };
  return {side(width), side(height)};
}

std::pair<int, int> agnes_video_frame_count(const Json& duration, const Json& fps) {
  const std::int64_t seconds = num::clamp<std::int64_t>(whole_or(duration, 5), 1, 18);
  const std::int64_t rate = num::clamp<std::int64_t>(whole_or(fps, 24), 1, 60);
  const std::int64_t target = num::clamp<std::int64_t>(seconds * rate, 9, 441);
  const std::int64_t n = std::max<std::int64_t>(1, num::round_to_int(static_cast<double>(target - 1) / 8.0));
  return {static_cast<int>(num::clamp<std::int64_t>(8 * n + 1, 9, 441)), static_cast<int>(rate)};
}

}  // namespace morvat::generation
