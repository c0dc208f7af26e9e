/*
 * Picks the ratio choice closest to a wanted width/height and holds the shared patterns, each
 * compiled once on first call.
 */
#include "core/tables.hpp"

#include <cmath>

namespace morvat::tables {

const RatioChoice& nearest_ratio(std::span<const RatioChoice> choices, double ratio) {
  const RatioChoice* best = &choices.front();
  // The cast avoids integer division, which would make 16/9 equal 1.
  double best_distance = std::fabs(static_cast<double>(best->width) / best->height - ratio);
  for (const RatioChoice& choice : choices.subspan(1)) {
    const double distance = std::fabs(static_cast<double>(choice.width) / choice.height - ratio);
    // With 4:3 and 3:2 on offer, a ratio of 1.4 is 0.067 from the first and 0.1 from the second,
    // so 4:3 stays.
    if (distance < best_distance) {
      best = &choice;
      best_distance = distance;
    }
  }
  return *best;
}

const Regex& media_input_ext_re() {
  static const Regex re(MEDIA_INPUT_EXT_PATTERN, Regex::IgnoreCase);
  return re;
}

const Regex& double_ext_re() {
  static const Regex re(DOUBLE_EXT_PATTERN, Regex::IgnoreCase);
  return re;
}

const Regex& runninghub_entry_model_re() {
  static const Regex re(RUNNINGHUB_ENTRY_MODEL_PATTERN);
  return re;
}

const Regex& provider_id_re() {
  static const Regex re(PROVIDER_ID_PATTERN);
  return re;
}

}  // namespace morvat::tables
