/*
 * Turns loosely written request fields into the few exact values the Jimeng tool accepts. Model
 * names are searched for a version: image names by scanning for digits, video names through an
 * alias table. That version then decides which resolutions and durations are allowed. A value out
 * of range is moved to the nearest allowed one or to a default, while an unknown model or ratio
 * gives an empty string. No state is kept between calls.
 */
#include "jimeng/mapping.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/numbers.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/image_parsing.hpp"

namespace morvat::jimeng {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::string_view kText2ImageModels[] = {"3.0", "3.1", "4.0", "4.1", "4.5", "4.6", "5.0"};
constexpr std::string_view kImage2ImageModels[] = {"4.0", "4.1", "4.5", "4.6", "5.0"};
// Compared with what jimeng_video_model_version returns, not with the raw name, so these must
// match the second column of kVideoModelAliases.
constexpr std::string_view kVideo1080pModels[] = {"seedance2.0_vip", "seedance2.0fast_vip"};
constexpr std::string_view kVideoRatios[] = {"1:1", "3:4", "16:9", "4:3", "9:16", "21:9"};

// First key found in the name wins, so the longer names come before their prefixes.
constexpr std::pair<std::string_view, std::string_view> kVideoModelAliases[] = {
    {"seedance2.0fast_vip", "seedance2.0fast_vip"},
    {"seedance2.0_vip", "seedance2.0_vip"},
    {"seedance2.0fast", "seedance2.0fast"},
    {"seedance2.0", "seedance2.0"},
    {"3.0_fast", "3.0fast"},
    {"3.0fast", "3.0fast"},
    {"3.0_pro", "3.0pro"},
    {"3.0pro", "3.0pro"},
    {"3.5_pro", "3.5pro"},
    {"3.5pro", "3.5pro"},
    {"3.0", "3.0"},
};

// An exact, case-sensitive scan. None of the sets holds an empty string, so a version that was not
// found is refused here without a test of its own.
template <std::size_t N>
bool one_of(std::string_view value, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), value) != std::end(set);
}

}  // namespace

std::optional<std::int64_t> whole_number(std::string_view text) {
  std::string_view s = text::trim(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A lone sign ends here as an empty rest, and a second sign fails the digit test.
  if (s.empty() || !std::all_of(s.begin(), s.end(), is_ascii_digit)) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (const char c : s) {
    const int digit = c - '0';
    // Tests before multiplying, as signed overflow is undefined. With value 922337203685477580, a
    // digit 7 gives exactly kMax, while for 8 the limit drops to 922337203685477579 and the value
    // becomes kMax. Once there, it stays there for the remaining digits.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  // The magnitude never passes kMax, so negating it cannot overflow; the lowest result is -kMax.
  return negative ? -value : value;
}

std::string jimeng_ratio_from_size(std::string_view size, std::string_view fallback) {
  const helpers::SizePair pair = helpers::parse_size_pair(size);
  if (!pair.usable()) return std::string(fallback);
  // 1000x800 gives 1.25: 4:3 is 0.083 away, 3:2 and 1:1 are 0.25 away, so the answer is "4:3".
  const double ratio = static_cast<double>(pair.width) / static_cast<double>(pair.height);
  const std::pair<int, int>* best = &kRatioChoices.front();
  double best_distance = std::numeric_limits<double>::infinity();
  for (const auto& choice : kRatioChoices) {
    const double distance = std::fabs(static_cast<double>(choice.first) / choice.second - ratio);
    // Strictly less, so on equal distances the earlier entry of kRatioChoices stays; reordering
    // that table changes results.
    if (distance < best_distance) {
      best = &choice;
      best_distance = distance;
    }
  }
  return std::to_string(best->first) + ":" + std::to_string(best->second);
}

std::string jimeng_normalize_image_model(std::string_view model) {
  std::size_t i = 0;
  while (i < model.size()) {
    if (!is_ascii_digit(model[i])) {
      ++i;
      continue;
    }
    std::size_t run_end = i;
    while (run_end < model.size() && is_ascii_digit(model[run_end])) ++run_end;
    // A dot counts only with a digit after it. "v2-4.5-pro" passes over the 2 and gives "4.5";
    // "4.0.1" gives "4.0".
    if (run_end + 1 < model.size() && model[run_end] == '.' && is_ascii_digit(model[run_end + 1])) {
      std::size_t end = run_end + 1;
      while (end < model.size() && is_ascii_digit(model[end])) ++end;
      return std::string(model.substr(i, end - i));
    }
    i = run_end;  // a shorter start inside the same run ends at the same place
  }
  return {};
}

std::string jimeng_image_model_version(std::string_view model, std::string_view mode) {
  const std::string version = jimeng_normalize_image_model(model);
  const bool allowed = mode == "image2image" ? one_of(version, kImage2ImageModels) : one_of(version, kText2ImageModels);
  return allowed ? version : std::string();
}

std::string jimeng_image_resolution(std::string_view model, std::string_view size, std::string_view mode) {
  const std::string name = text::lower(model);
  std::string desired;
  for (std::string_view asked : {"4k", "1k", "2k"}) {
    if (name.find(asked) != std::string::npos) {
      desired = asked;
      break;
    }
  }
  if (desired.empty()) {
    const helpers::SizePair pair = helpers::parse_size_pair(size);
    // Strictly past 2048: 2048x2048 stays "2k", 2560x1440 becomes "4k". A size named in the model
    // wins, as this runs only when none was found.
    desired = std::max(pair.width, pair.height) > 2048 ? "4k" : "2k";
  }
  if (mode == "image2image") return desired == "4k" ? "4k" : "2k";
  const std::string version = jimeng_normalize_image_model(model);
  // The one branch where "1k" survives; "4k" is lowered to "2k" for these versions. Elsewhere "1k"
  // is raised to "2k".
  if (version == "3.0" || version == "3.1") return desired == "1k" ? "1k" : "2k";
  return desired == "4k" ? "4k" : "2k";
}

std::string jimeng_video_model_version(std::string_view model) {
  const std::string name = text::lower(text::trim(model));
  for (const auto& [key, version] : kVideoModelAliases) {
    // A substring match, so text around the version does no harm: "Jimeng-3.0_Pro" matches
    // "3.0_pro" and gives "3.0pro" before the plain "3.0" is tried.
    if (name.find(key) != std::string::npos) return std::string(version);
  }
  return {};
}

std::string jimeng_video_resolution(std::string_view model, std::string_view resolution) {
  std::string requested = text::upper(text::trim(resolution));
  // 480P is recognised although it is never returned: it counts as a usable request, so a "1080"
  // in the model name is not consulted and the result is 720P.
  if (requested != "480P" && requested != "720P" && requested != "1080P") {
    requested = text::lower(model).find("1080") != std::string::npos ? "1080P" : "720P";
  }
  return requested == "1080P" && one_of(jimeng_video_model_version(model), kVideo1080pModels) ? "1080P" : "720P";
}

std::string jimeng_video_resolution_arg(std::string_view model, std::string_view resolution) {
  return text::ascii_lower(jimeng_video_resolution(model, resolution));
}

std::pair<std::int64_t, std::int64_t> jimeng_video_duration_range(std::string_view model) {
  const std::string version = jimeng_video_model_version(model);
  if (version == "3.0" || version == "3.0fast" || version == "3.0pro") return {3, 10};
  if (version == "3.5pro") return {4, 12};
  // Also the range for a name without a known version.
  return {4, 15};
}

std::int64_t jimeng_video_duration(const Json& duration, std::string_view model) {
  const auto [low, high] = jimeng_video_duration_range(model);
  const std::int64_t fallback = std::max(low, std::min<std::int64_t>(high, 5));
  if (duration.is_null()) return fallback;
  const std::optional<std::int64_t> asked = whole_number(value::text_form(duration));
  // For "3.0pro", 20 becomes 10 and 2 becomes 3. A saturated huge number still lands on the upper
  // end, whereas text such as "7.5" takes the fallback.
  return asked ? num::clamp(*asked, low, high) : fallback;
}

std::string jimeng_video_ratio_arg(std::string_view aspect_ratio) {
  const std::string_view ratio = text::trim(aspect_ratio);
  return one_of(ratio, kVideoRatios) ? std::string(ratio) : std::string();
}

std::string jimeng_video_ref_role(const models::AIReference& ref) { return text::lower(ref.role); }

std::string jimeng_video_ref_url(const models::AIReference& ref) { return std::string(text::trim(ref.url)); }

void jimeng_append_model_resolution_args(std::vector<std::string>& args, const models::CanvasVideoRequest& payload,
                                         bool include_model) {
  const std::string version = jimeng_video_model_version(payload.model);
  if (include_model && !version.empty()) args.push_back("--model_version=" + version);
  // Tests the raw request, so any non-empty text adds the flag, even one that
  // jimeng_video_resolution replaces: "480p" is sent as 720p.
  if (!payload.resolution.empty()) {
    args.push_back("--video_resolution=" + jimeng_video_resolution_arg(payload.model, payload.resolution));
  }
}

}  // namespace morvat::jimeng
