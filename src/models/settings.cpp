/*
 * Copies three text limits from the settings onto the built-in defaults, skipping negative values,
 * which the cast to an unsigned size would turn into huge bounds.
 */
#include "models/settings.hpp"

#include <cstdint>

#include "core/settings.hpp"

namespace morvat::models {

Limits limits_from(const Settings& settings) {
  Limits out;
  auto take = [](std::int64_t value, std::size_t& target) {
    if (value >= 0) target = static_cast<std::size_t>(value);
  };
  take(settings.online_image_prompt_max_length, out.online_image_prompt_max_length);
  take(settings.video_prompt_max_length, out.video_prompt_max_length);
  take(settings.llm_message_max_length, out.llm_message_max_length);
  return out;
}

}  // namespace morvat::models
