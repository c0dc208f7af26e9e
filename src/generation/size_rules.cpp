/*
 * Turns a requested size, ratio or chat wish into the size text or ratio label for a particular
 * image service. The normalizing functions parse their text first, give words and unreadable text
 * an answer of their own, and only then calculate with the two sides.
 * normalize_gpt_image_2_request_size takes its starting width from normalize_gpt_image_2_size, and
 * the two gateway functions share nearest_ratio. The patterns are compiled once, at first use, and
 * nothing else is kept between calls.
 */
#include "generation/size_rules.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "core/numbers.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "helpers/image_parsing.hpp"

namespace morvat::generation {

namespace {

using helpers::parse_size_pair;
using helpers::size_text;

// The largest multiple of step that is not above value: 1000 with step 16 gives 62 steps, so 992.
std::int64_t floor_to(double value, std::int64_t step) {
  return static_cast<std::int64_t>(std::floor(value / static_cast<double>(step))) * step;
}

template <std::size_t N>
const RatioChoice& nearest_ratio(const std::array<RatioChoice, N>& choices, double ratio) {
  const RatioChoice* best = &choices[0];
  double best_delta = std::numeric_limits<double>::infinity();
  for (const RatioChoice& choice : choices) {
    const double delta = std::fabs(static_cast<double>(choice.width) / choice.height - ratio);
    // The strict comparison keeps the earlier entry on a tie, which is why the order of the tables
    // matters.
    if (delta < best_delta) {
      best_delta = delta;
      best = &choice;
    }
  }
  return *best;
}

// The decimal value of a run of digits of any script (the chat patterns' \d).
std::int64_t digits_value(std::string_view digits) {
  std::int64_t value = 0;
  for (std::size_t pos = 0; pos < digits.size();) {
    text::Decoded d = text::decode_one(digits, pos);
    // A code point without a decimal value counts as 0 instead of lowering the sum.
    value = value * 10 + std::max(0, text::decimal_value(d.cp));
    pos += d.length;
  }
  return value;
}

// The key has to be spelled as chat_prompt_size_override joins it from the matched numbers, with a
// plain colon and no blanks.
struct ChatRatioSizes {
  std::string_view key;
  std::string_view standard;
  std::string_view high;
};
constexpr std::array<ChatRatioSizes, 7> CHAT_RATIO_SIZE_OPTIONS = {{
    {"1:1", "1024x1024", "1536x1536"},
    {"2:3", "720x1080", "1024x1536"},
    {"3:2", "1080x720", "1536x1024"},
    {"3:4", "1008x1344", "1536x2048"},
    {"4:3", "1344x1008", "2048x1536"},
    {"9:16", "720x1280", "1080x1920"},
    {"16:9", "1280x720", "1920x1080"},
}};

const Regex& direct_size_pattern() {
  // The guards on both sides refuse a part of a longer number: "123456x1000" is not read as
  // 23456x1000.
  static const Regex re(R"((?<!\d)([1-9]\d{2,4})\s*[xX×*]\s*([1-9]\d{2,4})(?!\d))");
  return re;
}
const Regex& chat_ratio_pattern() {
  // The closing guard also makes the second number whole: in "9:16" the alternative 1 fails
  // because a 6 follows, and 16 is taken.
  static const Regex re(R"((?<!\d)(1|2|3|4|9|16)\s*:\s*(1|2|3|4|9|16)(?!\d))");
  return re;
}
const Regex& high_resolution_wish() {
  // The first alternative allows blanks, as in "2 k"; the second has no word boundaries and so
  // finds 2K directly beside other letters.
  static const Regex re(R"(\b2\s*k\b|2K|高清|高分辨率)", Regex::IgnoreCase);
  return re;
}
const Regex& apimart_word_pattern() {
  static const Regex re(R"((auto|\d+\s*:\s*\d+))");
  return re;
}

}  // namespace

std::string normalize_gpt_image_2_size(std::string_view size) {
  helpers::SizePair pair = parse_size_pair(size);
  if (!pair.usable()) return size.empty() ? "auto" : std::string(size);
  std::int64_t w = pair.width, h = pair.height;
  // A size within both limits returns here, so it is neither put on multiples of 16 nor raised to
  // the pixel floor.
  if (std::max(w, h) <= GPT_IMAGE2_MAX_EDGE && w * h <= GPT_IMAGE2_MAX_PIXELS) return size_text(w, h);
  const double r = static_cast<double>(w) / static_cast<double>(h);
  // The ratio is clamped before the scale is worked out, because the scale depends on the
  // shortened side: 8000x1000 becomes 3000x1000, needs no scaling and ends as 2992x992.
  if (r > 3) {
    w = 3 * h;
  } else if (r < 1.0 / 3.0) {
    h = 3 * w;
  }
  // The tightest limit wins and 1.0 prevents enlarging. For 4096x4096 the edge allows 0.9375 but
  // the area only 0.703125, which gives 2880x2880.
  const double scale = std::min({1.0, static_cast<double>(GPT_IMAGE2_MAX_EDGE) / static_cast<double>(std::max(w, h)),
                                 std::sqrt(static_cast<double>(GPT_IMAGE2_MAX_PIXELS) /
                                           static_cast<double>(std::max<std::int64_t>(1, w * h)))});
  w = std::max<std::int64_t>(16, floor_to(static_cast<double>(w) * scale, 16));
  h = std::max<std::int64_t>(16, floor_to(static_cast<double>(h) * scale, 16));
  // Cutting a very long side can leave few pixels: 4000x100 becomes 300x100, then 288x96. Growing
  // by about 4.87, with 15 added so that the floor rounds upwards, gives 1408x480.
  if (w * h < GPT_IMAGE2_MIN_PIXELS) {
    const double grow = std::sqrt(static_cast<double>(GPT_IMAGE2_MIN_PIXELS) /
                                  static_cast<double>(std::max<std::int64_t>(1, w * h)));
    w = floor_to(static_cast<double>(w) * grow + 15, 16);
    h = floor_to(static_cast<double>(h) * grow + 15, 16);
  }
  return size_text(w, h);
}

std::string normalize_gpt_image_2_request_size(std::string_view size, int multiple) {
  const helpers::SizePair pair = parse_size_pair(size);
  if (!pair.usable()) return size.empty() ? "auto" : std::string(size);
  // A multiple of 0 means the default of 64, and a negative one counts as 1, so the width loop
  // always steps downwards.
  const std::int64_t m = multiple == 0 ? 64 : std::max(1, multiple);
  // The ratio is that of the size as asked, before any clamping; the limited size only bounds the
  // width at which the search starts.
  const double requested = static_cast<double>(pair.width) / static_cast<double>(pair.height);
  const helpers::SizePair limited = parse_size_pair(normalize_gpt_image_2_size(size_text(pair.width, pair.height)));
  const std::int64_t max_width = std::min(GPT_IMAGE2_MAX_EDGE, limited.width);

  struct Candidate {
    double score;
    std::int64_t pixels, cw, ch;
  };
  std::optional<Candidate> best;
  // The pixel counts are swapped between the two sides, so on equal scores the candidate with more
  // pixels sorts first.
  auto better = [](const Candidate& a, const Candidate& b) {
    return std::tie(a.score, b.pixels, a.cw, a.ch) < std::tie(b.score, a.pixels, b.cw, b.ch);
  };
  const double budget = static_cast<double>(GPT_IMAGE2_MAX_PIXELS);
  for (std::int64_t cw = std::max(m, floor_to(static_cast<double>(max_width), m)); cw >= m; cw -= m) {
    const double t = static_cast<double>(cw) / requested;
    const double md = static_cast<double>(m);
    // The ideal height for this width is rounded down, to nearest and up; the check below skips
    // the values that coincide.
    std::array<std::int64_t, 3> heights = {
        std::max(m, floor_to(t, m)),
        std::max(m, num::round_to_int(t / md) * m),
        std::max(m, floor_to(t + md - 1, m)),
    };
    for (std::size_t i = 0; i < heights.size(); ++i) {
      const std::int64_t ch = heights[i];
      if (std::find(heights.begin(), heights.begin() + static_cast<std::ptrdiff_t>(i), ch) !=
          heights.begin() + static_cast<std::ptrdiff_t>(i)) {
        continue;
      }
      const std::int64_t pixels = cw * ch;
      if (ch > GPT_IMAGE2_MAX_EDGE || pixels > GPT_IMAGE2_MAX_PIXELS) continue;
      const double ratio_delta = std::fabs(static_cast<double>(cw) / static_cast<double>(ch) / requested - 1);
      const double pixel_loss = 1 - static_cast<double>(pixels) / budget;
      // For 1920x1080 on a grid of 64, 1920x1088 scores about 0.059 for its ratio plus 0.748 for
      // lost pixels. It beats 1024x576, which keeps the ratio exactly but loses 0.929.
      const Candidate c{8 * ratio_delta + pixel_loss, pixels, cw, ch};
      if (!best || better(c, *best)) best = c;
    }
  }
  // No candidate may be left for an extreme ratio: 100x8000 needs heights above 3840 even at width
  // 64, so its limited size 480x1408 is floored to 448x1408.
  if (best) return size_text(best->cw, best->ch);
  return size_text(std::max(m, floor_to(static_cast<double>(limited.width), m)),
                   std::max(m, floor_to(static_cast<double>(limited.height), m)));
}

bool gpt_image_2_size_exceeds_supported(std::string_view size) {
  const helpers::SizePair pair = parse_size_pair(size);
  if (!pair.usable()) return false;
  // Either limit is enough: 3000x3000 fails by its area alone, while exactly 3840x2160 still
  // passes.
  return std::max(pair.width, pair.height) > GPT_IMAGE2_MAX_EDGE || pair.width * pair.height > GPT_IMAGE2_MAX_PIXELS;
}

std::string gpt_image_2_size_error_message(std::string_view size) {
  std::string out = "GPT-Image-2 不支持当前尺寸 ";
  out += size.empty() ? std::string_view("未指定") : size;
  out += "：它有最大像素限制（长边最大 3840、总像素约 829 万）。请改用更小的尺寸，或切换到 nano-banana 生成更高分辨率。";
  return out;
}

std::pair<std::string, std::string> apimart_size_resolution(std::string_view size) {
  const helpers::SizePair pair = parse_size_pair(size);
  if (!pair.usable()) {
    std::string raw = text::lower(text::trim(size));
    if (raw == "4k" || raw == "2k" || raw == "1k") return {"1:1", raw};
    if (!apimart_word_pattern().fullmatch(raw)) return {"1:1", "1k"};
    std::erase(raw, ' ');
    return {raw, "1k"};
  }
  const std::int64_t long_edge = std::max(pair.width, pair.height);
  const std::int64_t pixels = pair.width * pair.height;
  std::string resolution = "1k";
  // Edge and area each can raise the tier: 1920x1080 is "2k" by its edge, 1400x1400 by its area,
  // and 1536x1024 stays "1k".
  if (long_edge >= 3000 || pixels > 4500000) {
    resolution = "4k";
  } else if (long_edge >= 1800 || pixels > 1800000) {
    resolution = "2k";
  }
  const double ratio = static_cast<double>(pair.width) / static_cast<double>(pair.height);
  return {std::string(nearest_ratio(APIMART_RATIO_CHOICES, ratio).label), resolution};
}

std::string normalize_volcengine_size(std::string_view size, std::string_view model) {
  const helpers::SizePair pair = parse_size_pair(size);
  const bool seedream = helpers::is_volcengine_seedream_model(model);
  if (!pair.usable()) {
    const std::string raw = text::lower(text::trim(size));
    if (raw == "4k") return "4096x4096";
    if (raw == "2k" || seedream) return "2048x2048";
    return size.empty() ? "1024x1024" : std::string(size);
  }
  if (!seedream) return size_text(pair.width, pair.height);
  const double ratio = static_cast<double>(pair.width) / static_cast<double>(std::max<std::int64_t>(1, pair.height));
  const RatioChoice& choice = nearest_ratio(VOLCENGINE_RATIO_CHOICES, ratio);
  const double rw = choice.width, rh = choice.height;
  // The larger scale satisfies both minimums. For 16:9 the area asks for 160 and the short edge
  // for about 170.7, so the result is 2720x1536.
  const double scale = std::max(std::sqrt(static_cast<double>(VOLCENGINE_MIN_PIXELS) / std::max(1.0, rw * rh)),
                                static_cast<double>(VOLCENGINE_MIN_EDGE) / std::max(1.0, std::min(rw, rh)));
  double tw = rw * scale, th = rh * scale;
  const double cap = std::min(1.0, static_cast<double>(VOLCENGINE_MAX_EDGE) / std::max(tw, th));
  tw *= cap;
  th *= cap;
  std::int64_t sw = std::max<std::int64_t>(64, floor_to(tw, 16));
  std::int64_t sh = std::max<std::int64_t>(64, floor_to(th, 16));
  // Flooring to 16 can drop the area below the minimum, so the shorter side grows until it is
  // reached: 4:3 starts at 2208x1648 and ends at 2208x1680.
  while (sw * sh < VOLCENGINE_MIN_PIXELS) {
    (sw <= sh ? sw : sh) += 16;
    if (std::max(sw, sh) > VOLCENGINE_MAX_EDGE) break;
  }
  return size_text(sw, sh);
}

std::string chat_prompt_size_override(std::string_view message, std::string_view current_size) {
  if (auto m = direct_size_pattern().search(message)) {
    const std::int64_t w = digits_value(m->group(1)), h = digits_value(m->group(2));
    // Only the first explicit size is tested. When a side is below 256, the message is still
    // searched for a ratio.
    if (w >= 256 && h >= 256) return size_text(w, h);
  }
  std::string ratio_text(message);
  // The ratio pattern knows only the plain colon, so the other separators are folded into it
  // first: "16比9" and "16／9" both become "16:9".
  for (std::string_view colon : {"：", "﹕", "∶", "比"}) ratio_text = text::replace_all(ratio_text, colon, ":");
  ratio_text = text::replace_all(ratio_text, "／", "/");
  ratio_text = text::replace_all(ratio_text, "/", ":");
  auto m = chat_ratio_pattern().search(ratio_text);
  if (!m) return {};
  const std::string key = std::string(m->group(1)) + ":" + std::string(m->group(2));
  const auto option = std::find_if(CHAT_RATIO_SIZE_OPTIONS.begin(), CHAT_RATIO_SIZE_OPTIONS.end(),
                                   [&](const ChatRatioSizes& o) { return o.key == key; });
  // A pair such as 1:4 fits the pattern but has no entry; the answer is then empty, and later
  // ratios in the message are not tried.
  if (option == CHAT_RATIO_SIZE_OPTIONS.end()) return {};
  const helpers::SizePair current = parse_size_pair(current_size);
  const bool high = high_resolution_wish().contains(message) || std::max(current.width, current.height) >= 1500;
  return std::string(high ? option->high : option->standard);
}

}  // namespace morvat::generation
