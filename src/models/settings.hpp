#pragma once
// Values the request records take from outside: the three text limits, read once at start from
// the settings (after API/.env has been loaded), and the two fixed Volcano Engine defaults.
#include <cstddef>
#include <string_view>

namespace morvat {
struct Settings;
}

namespace morvat::models {

inline constexpr std::string_view VOLCENGINE_DEFAULT_PROJECT_NAME = "default";
inline constexpr std::string_view VOLCENGINE_DEFAULT_REGION = "cn-beijing";

// Maximum lengths, in code points, that come from settings. Built once at start and handed to
// every validator; a change needs a restart (a provider save does not touch them).
struct Limits {
  std::size_t online_image_prompt_max_length = 20000;  // ONLINE_IMAGE_PROMPT_MAX_LENGTH
  std::size_t video_prompt_max_length = 4000;          // VIDEO_PROMPT_MAX_LENGTH
  std::size_t llm_message_max_length = 20000;          // LLM_MESSAGE_MAX_LENGTH
};

// The limits of a settings snapshot. A negative setting, which no text could meet, keeps the
// default.
Limits limits_from(const Settings& settings);

}  // namespace morvat::models
