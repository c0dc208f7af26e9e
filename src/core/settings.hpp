#pragma once
// Process-wide settings: one immutable snapshot read from the environment overlay after API/.env
// has been loaded into it. Saving provider settings builds a new snapshot and swaps it in whole,
// so a reader sees all-old or all-new values, never a mix.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.hpp"
#include "core/upstreams.hpp"

namespace morvat {

// Member names are the setting names in lower case (AI_BASE_URL -> ai_base_url). The comment names
// the environment variable each is read from.
struct Settings {
  std::int64_t local_image_import_max_bytes = 52428800;   // LOCAL_IMAGE_IMPORT_MAX_BYTES
  std::int64_t jimeng_default_poll_seconds = 900;         // JIMENG_POLL_SECONDS, clamped to 1..3600
  // COMFYUI_INSTANCES split at ",", trimmed, empty items dropped; never empty: an empty list
  // becomes the single address "127.0.0.1:8000". Replaced only by the server-list route.
  std::vector<std::string> comfyui_instances;
  std::string comfyui_address;                            // the first of comfyui_instances
  std::string ai_base_url;                                // COMFLY_BASE_URL, trailing "/" removed
  std::string ai_api_key;                                 // COMFLY_API_KEY
  std::string public_base_url;                            // PUBLIC_BASE_URL, trimmed, no trailing "/"
  std::string public_media_base_url;                      // PUBLIC_MEDIA_BASE_URL, likewise
  std::string modelscope_api_key;                         // MODELSCOPE_API_KEY
  std::vector<std::string> modelscope_configured_chat_models;  // MODELSCOPE_CHAT_MODELS, split
  std::string chat_model = "gpt-4o-mini";                 // CHAT_MODEL
  std::string image_model = "gpt-image-2";                // IMAGE_MODEL
  std::string system_prompt = "You are a helpful assistant.";  // SYSTEM_PROMPT
  std::int64_t max_history_messages = 30;                 // MAX_HISTORY_MESSAGES
  double ai_request_timeout = 1800;                       // REQUEST_TIMEOUT, seconds
  double image_poll_interval = 2;                         // IMAGE_POLL_INTERVAL, seconds
  std::int64_t comfyui_history_timeout = 1800;            // COMFYUI_HISTORY_TIMEOUT, integer part
  double apimart_image_task_timeout = 1800;               // APIMART_IMAGE_TASK_TIMEOUT
  double apimart_image_poll_interval = 5;                 // APIMART_IMAGE_POLL_INTERVAL
  double apimart_image_initial_poll_delay = 10;           // APIMART_IMAGE_INITIAL_POLL_DELAY
  double video_poll_timeout = 1800;                       // VIDEO_POLL_TIMEOUT
  // PROMPT_TEMPLATE_PATHS split at ":", trimmed, empty items dropped: candidate preset template
  // files, the first that exists is used; a relative entry is taken below the program folder.
  std::vector<std::string> prompt_template_paths;

  // Derived at start-up.
  std::string modelscope_default_image_model;             // first built-in ModelScope image model
  double image_task_timeout = 1800;                       // IMAGE_TASK_TIMEOUT, default ai_request_timeout
  std::vector<std::string> chat_models;                   // see settings::model_list
  std::vector<std::string> image_models;
  std::vector<std::string> video_models;
  std::vector<std::string> modelscope_chat_models;        // built-in chat models + configured ones

  // Request length limits of the request records, in code points.
  std::int64_t online_image_prompt_max_length = 20000;    // ONLINE_IMAGE_PROMPT_MAX_LENGTH
  std::int64_t video_prompt_max_length = 4000;            // VIDEO_PROMPT_MAX_LENGTH
  std::int64_t llm_message_max_length = 20000;            // LLM_MESSAGE_MAX_LENGTH
};

namespace settings {

// "a, b,,c " -> {"a", "b", "c"}: split at `separator`, items trimmed, empty items dropped, order
// kept.
std::vector<std::string> split_list(std::string_view text, std::string_view separator = ",");

// The model names of variable `env_name` (split like split_list) when it gives any; otherwise
// `primary` followed by `extras`. Empty and repeated names are dropped, order kept.
std::vector<std::string> model_list(const Environment& env, std::string_view env_name,
                                    std::string_view primary,
                                    std::span<const std::string_view> extras);

struct ReadResult {
  Settings settings;
  std::vector<std::string> messages;   // a numeric setting that is not a number, by name
};

// Reads every setting from `env`. A missing variable gives the default; an empty one counts as
// set. A numeric value that is not a finite number is reported by name and gives the default.
ReadResult read_settings(const Environment& env, const Upstreams& upstreams);

// `current` with the values a provider save changes read again from `env`: the ModelScope and
// gateway keys, the gateway base URL and the four model lists. Everything else is kept.
Settings reload_env_globals(const Settings& current, const Environment& env,
                            const Upstreams& upstreams);

// `current` with a new ComfyUI server list (an empty list becomes "127.0.0.1:8000").
Settings with_comfyui_instances(const Settings& current, std::vector<std::string> instances);

}  // namespace settings

// Holds the current snapshot. Readers take a shared pointer and keep it for the work at hand;
// writers build a new snapshot and swap it in.
class SettingsStore {
 public:
  explicit SettingsStore(Settings initial);
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  std::shared_ptr<const Settings> get() const;

  void reload_env_globals(const Environment& env, const Upstreams& upstreams);
  void set_comfyui_instances(std::vector<std::string> instances);

 private:
  template <class Change>
  void update(Change&& change);

  mutable std::mutex pointer_mutex_;   // guards current_ only; held for a pointer copy
  std::mutex writer_mutex_;            // one writer at a time, so no update is lost
  std::shared_ptr<const Settings> current_;
};

}  // namespace morvat
