/*
 * Builds the Settings snapshot from the environment and publishes it to concurrent readers. At
 * start-up read_settings takes the variables, mostly through a Reader that gathers a message for a
 * number it cannot use, and then derives the model lists from values already read. Later changes
 * go through SettingsStore, whose update makes a changed copy of the current snapshot and swaps
 * the pointer, so a published Settings is not written to. Readers holding an older pointer keep
 * that snapshot until they let it go.
 */
#include "core/settings.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <unordered_set>
#include <utility>

#include "core/catalogues.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"

namespace morvat {

namespace settings {

namespace {

constexpr std::string_view kDefaultComfyInstances = "127.0.0.1:8000,127.0.0.1:8188";
constexpr std::string_view kFallbackComfyInstance = "127.0.0.1:8000";

constexpr std::array<std::string_view, 2> kChatModelExtras = {"gpt-4o-mini",
                                                              "gemini-3.1-flash-image-preview-2k"};
constexpr std::array<std::string_view, 1> kImageModelExtras = {"nano-banana-pro"};
constexpr std::string_view kVideoModelPrimary = "veo3-fast";
constexpr std::array<std::string_view, 25> kVideoModelExtras = {
    "veo2", "veo2-fast", "veo2-pro", "veo3", "veo3-fast", "veo3-pro", "veo3.1", "veo3.1-fast",
    "veo3.1-quality", "veo3.1-lite", "sora-2", "sora-2-pro", "wan2.6-t2v", "wan2.6-i2v",
    "wan2.5-t2v-preview", "wan2.5-i2v-preview", "wan2.2-t2v-plus", "wan2.2-i2v-plus",
    "wan2.2-i2v-flash", "doubao-seedance-2-0-260128", "doubao-seedance-2-0-fast-260128",
    "doubao-seedance-1-5-pro-251215", "doubao-seedance-1-0-pro-250528",
    "doubao-seedance-1-0-lite-t2v-250428", "doubao-seedance-1-0-lite-i2v-250428"};

// Removes every slash at the end, so "a/b//" becomes "a/b" and a text made only of slashes becomes
// empty.
std::string without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Keeps the first of equal names and drops empty ones.
std::vector<std::string> unique_names(std::span<const std::string> names) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& name : names) {
    if (!name.empty() && seen.insert(name).second) out.push_back(name);
  }
  return out;
}

// Reads single variables and falls back to the given default. A missing variable does so silently,
// while a numeric text that cannot be used also adds a message, in reading order, which
// read_settings hands back. It keeps only a reference to the Environment, which must outlive it.
class Reader {
 public:
  explicit Reader(const Environment& env) : env_(env) {}

  std::string text(std::string_view name, std::string_view fallback) const {
    return env_.get_or(name, fallback);
  }

  std::int64_t integer(std::string_view name, std::int64_t fallback) {
    const std::optional<std::string> raw = env_.get(name);
    if (!raw) return fallback;
    if (auto v = num::parse_int(*raw)) return *v;
    report(name, std::to_string(fallback));
    return fallback;
  }

  double number(std::string_view name, double fallback) {
    const std::optional<std::string> raw = env_.get(name);
    if (!raw) return fallback;
    // An infinity or NaN that parses is refused like unreadable text, so the timeouts and
    // intervals read here stay finite.
    if (auto v = num::parse_float(*raw); v && std::isfinite(*v)) return *v;
    report(name, num::float_repr(fallback));
    return fallback;
  }

  // A decimal number cut to its integer part ("2.9" -> 2).
  std::int64_t number_as_integer(std::string_view name, std::int64_t fallback) {
    const std::optional<std::string> raw = env_.get(name);
    if (!raw) return fallback;
    // The bound lies just under the largest int64 value, about 9.223e18, because casting a double
    // outside the integer range is undefined behaviour. Truncation goes toward zero, so "-2.9"
    // gives -2.
    if (auto v = num::parse_float(*raw); v && std::isfinite(*v) && std::fabs(*v) < 9.2e18) {
      return static_cast<std::int64_t>(std::trunc(*v));
    }
    report(name, std::to_string(fallback));
    return fallback;
  }

  std::vector<std::string> messages;

 private:
  void report(std::string_view name, const std::string& fallback) {
    messages.push_back("设置 " + std::string(name) + " 不是有效的数字，已使用默认值 " + fallback);
  }

  const Environment& env_;
};

// Guarantees at least one address, which the callers rely on when they take front() of the list
// for comfyui_address.
std::vector<std::string> comfy_instances_or_fallback(std::vector<std::string> instances) {
  if (instances.empty()) instances.emplace_back(kFallbackComfyInstance);
  return instances;
}

std::vector<std::string> modelscope_chat_models(std::span<const std::string> configured) {
  // Built-in names go first, so a configured name that repeats one is dropped and the built-in
  // order stays.
  std::vector<std::string> all(catalogues::MODELSCOPE_DEFAULT_CHAT_MODELS.begin(),
                               catalogues::MODELSCOPE_DEFAULT_CHAT_MODELS.end());
  all.insert(all.end(), configured.begin(), configured.end());
  return unique_names(all);
}

// The three lists whose defaults start with a primary name.
void derive_model_lists(Settings& s, const Environment& env) {
  // The single-model variable matters only when the list variable names nothing; it then leads the
  // defaults. If it is missing too, the name already in `s` is used, so both callers must have
  // chat_model and image_model filled first.
  s.chat_models = model_list(env, "CHAT_MODELS", env.get_or("CHAT_MODEL", s.chat_model),
                             kChatModelExtras);
  s.image_models = model_list(env, "IMAGE_MODELS", env.get_or("IMAGE_MODEL", s.image_model),
                              kImageModelExtras);
  // The primary name also stands among the extras; model_list drops the later copy, so "veo3-fast"
  // comes first and only once.
  s.video_models = model_list(env, "VIDEO_MODELS", kVideoModelPrimary, kVideoModelExtras);
}

}  // namespace

std::vector<std::string> split_list(std::string_view text, std::string_view separator) {
  std::vector<std::string> out;
  for (const std::string& item : text::split(text, separator)) {
    std::string_view trimmed = text::trim(item);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::vector<std::string> model_list(const Environment& env, std::string_view env_name,
                                    std::string_view primary,
                                    std::span<const std::string_view> extras) {
  std::vector<std::string> source = split_list(env.value(env_name));
  if (source.empty()) {
    source.emplace_back(primary);
    source.insert(source.end(), extras.begin(), extras.end());
  }
  return unique_names(source);
}

ReadResult read_settings(const Environment& env, const Upstreams& upstreams) {
  Reader read(env);
  Settings s;
  s.local_image_import_max_bytes = read.integer("LOCAL_IMAGE_IMPORT_MAX_BYTES", 52428800);
  {
    // Out-of-range values are clamped; a text that is no integer silently gives the default.
    const std::optional<std::int64_t> poll = num::parse_int(env.get_or("JIMENG_POLL_SECONDS", "900"));
    s.jimeng_default_poll_seconds = poll ? num::clamp<std::int64_t>(*poll, 1, 3600) : 900;
  }
  s.comfyui_instances = comfy_instances_or_fallback(
      split_list(read.text("COMFYUI_INSTANCES", kDefaultComfyInstances)));
  s.comfyui_address = s.comfyui_instances.front();
  s.ai_base_url = without_trailing_slashes(read.text("COMFLY_BASE_URL", upstreams.comfly_base_url));
  s.ai_api_key = read.text("COMFLY_API_KEY", "");
  s.public_base_url = without_trailing_slashes(text::trim(read.text("PUBLIC_BASE_URL", "")));
  s.public_media_base_url =
      without_trailing_slashes(text::trim(read.text("PUBLIC_MEDIA_BASE_URL", "")));
  s.modelscope_api_key = read.text("MODELSCOPE_API_KEY", "");
  s.modelscope_configured_chat_models = split_list(read.text("MODELSCOPE_CHAT_MODELS", ""));
  s.chat_model = read.text("CHAT_MODEL", s.chat_model);
  s.image_model = read.text("IMAGE_MODEL", s.image_model);
  s.system_prompt = read.text("SYSTEM_PROMPT", s.system_prompt);
  s.max_history_messages = read.integer("MAX_HISTORY_MESSAGES", s.max_history_messages);
  s.ai_request_timeout = read.number("REQUEST_TIMEOUT", s.ai_request_timeout);
  s.image_poll_interval = read.number("IMAGE_POLL_INTERVAL", s.image_poll_interval);
  s.comfyui_history_timeout =
      read.number_as_integer("COMFYUI_HISTORY_TIMEOUT", s.comfyui_history_timeout);
  s.apimart_image_task_timeout = read.number("APIMART_IMAGE_TASK_TIMEOUT", s.apimart_image_task_timeout);
  s.apimart_image_poll_interval =
      read.number("APIMART_IMAGE_POLL_INTERVAL", s.apimart_image_poll_interval);
  s.apimart_image_initial_poll_delay =
      read.number("APIMART_IMAGE_INITIAL_POLL_DELAY", s.apimart_image_initial_poll_delay);
  s.video_poll_timeout = read.number("VIDEO_POLL_TIMEOUT", s.video_poll_timeout);
  // Only ":" separates here, so a path may contain a comma or an inner space.
  s.prompt_template_paths = split_list(read.text("PROMPT_TEMPLATE_PATHS", ""), ":");

  s.online_image_prompt_max_length =
      read.integer("ONLINE_IMAGE_PROMPT_MAX_LENGTH", s.online_image_prompt_max_length);
  s.video_prompt_max_length = read.integer("VIDEO_PROMPT_MAX_LENGTH", s.video_prompt_max_length);
  s.llm_message_max_length = read.integer("LLM_MESSAGE_MAX_LENGTH", s.llm_message_max_length);

  s.modelscope_chat_models = modelscope_chat_models(s.modelscope_configured_chat_models);
  s.modelscope_default_image_model = std::string(catalogues::MODELSCOPE_DEFAULT_IMAGE_MODELS.front());
  // Must come after ai_request_timeout is read: with REQUEST_TIMEOUT=600 and no
  // IMAGE_TASK_TIMEOUT, this becomes 600, not the member default of 1800.
  s.image_task_timeout = read.number("IMAGE_TASK_TIMEOUT", s.ai_request_timeout);
  derive_model_lists(s, env);
  return {std::move(s), std::move(read.messages)};
}

Settings reload_env_globals(const Settings& current, const Environment& env,
                            const Upstreams& upstreams) {
  Settings s = current;
  s.modelscope_api_key = env.value("MODELSCOPE_API_KEY");
  s.ai_api_key = env.value("COMFLY_API_KEY");
  s.ai_base_url = without_trailing_slashes(env.get_or("COMFLY_BASE_URL", upstreams.comfly_base_url));
  // With CHAT_MODEL or IMAGE_MODEL missing from `env`, the copied chat_model or image_model leads
  // the default list. Those two members are not read again themselves.
  derive_model_lists(s, env);
  s.modelscope_chat_models = modelscope_chat_models(split_list(env.value("MODELSCOPE_CHAT_MODELS")));
  return s;
}

Settings with_comfyui_instances(const Settings& current, std::vector<std::string> instances) {
  Settings s = current;
  s.comfyui_instances = comfy_instances_or_fallback(std::move(instances));
  s.comfyui_address = s.comfyui_instances.front();
  return s;
}

}  // namespace settings

SettingsStore::SettingsStore(Settings initial)
    : current_(std::make_shared<const Settings>(std::move(initial))) {}

// Copies the pointer under the lock; the copy keeps its snapshot alive even after a writer swaps
// in another.
std::shared_ptr<const Settings> SettingsStore::get() const {
  std::lock_guard lock(pointer_mutex_);
  return current_;
}

// Applies `change` to the current snapshot and publishes the result. The writer lock spans
// reading, changing and swapping, so a second writer starts from the first one's result. The
// pointer lock is taken only for the two short pointer steps, so readers are not held up while
// `change` runs. If `change` throws, current_ stays as it was. `change` must not update the same
// store, because writer_mutex_ is not re-entrant.
template <class Change>
void SettingsStore::update(Change&& change) {
  std::lock_guard writer(writer_mutex_);
  auto next = std::make_shared<const Settings>(change(*get()));
  std::shared_ptr<const Settings> old;
  {
    std::lock_guard lock(pointer_mutex_);
    old = std::exchange(current_, std::move(next));
  }
  // `old` is released here, outside the pointer lock.
}

void SettingsStore::reload_env_globals(const Environment& env, const Upstreams& upstreams) {
  update([&](const Settings& s) { return settings::reload_env_globals(s, env, upstreams); });
}

void SettingsStore::set_comfyui_instances(std::vector<std::string> instances) {
  // Moving out of the captured list works only because update calls the change exactly once.
  update([&](const Settings& s) { return settings::with_comfyui_instances(s, std::move(instances)); });
}

}  // namespace morvat
