#include "helpers/protocols.hpp"

#include <array>

#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/common.hpp"
#include "http/error.hpp"

namespace morvat::helpers {

namespace {

constexpr std::size_t kMaxModelName = 240;

constexpr std::array<std::string_view, 12> kVideoKeys = {
    "veo", "sora", "wan2", "wanx", "doubao-seedance", "doubao-1", "kling", "hailuo", "video",
    "t2v-", "i2v-", "s2v"};
constexpr std::array<std::string_view, 19> kImageKeys = {
    "banana", "image", "dalle", "dall-e", "imagen", "flux", "stable", "sdxl", "midjourney",
    "nano-banana", "ideogram", "fal-ai", "z-image", "qwen-image", "klein", "seedream",
    "doubao-seedream", "text-to-image", "image-to-image"};
constexpr std::array<std::string_view, 9> kVisionKeys = {
    "vision", "vl-", "-vl-", "internvl", "qvq", "qwen-vl", "doubao-vision", "glm-4v", "minicpm-v"};

template <std::size_t N>
bool contains_any(std::string_view s, const std::array<std::string_view, N>& keys) {
  for (auto k : keys) {
    if (s.find(k) != std::string_view::npos) return true;
  }
  return false;
}

bool contains_host(std::string_view lowered_url, std::string_view host) {
  return !host.empty() && lowered_url.find(host) != std::string_view::npos;
}

std::string base_url_of(const Json& provider) { return member_text(provider, "base_url"); }

// Trimmed, then every trailing "/" removed.
std::string_view bare_base(std::string_view base_url) {
  std::string_view s = text::trim(base_url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string provider_protocol(const Json& provider) {
  const Json* protocol = value::get(provider, "protocol");
  std::string s = value::is_empty(protocol) ? std::string("openai") : value::text_form(*protocol);
  return text::lower(text::trim(s));
}

std::string detect_image_request_mode(std::string_view base_url, const Json& models,
                                      const GatewayHosts& hosts) {
  if (contains_host(text::lower(text::trim(base_url)), hosts.agnes)) return "openai-json";
  if (models.is_array()) {
    for (const auto& m : models) {
      if (text::starts_with(text::lower(text::trim(value_text(m))), "agnes-image-")) return "openai-json";
    }
  }
  return {};
}

bool is_yuli_provider(const Json& provider, const GatewayHosts& hosts) {
  return contains_host(text::lower(base_url_of(provider)), hosts.yuli);
}

bool is_agnes_provider(const Json& provider, std::string_view model, const GatewayHosts& hosts) {
  if (contains_host(text::lower(base_url_of(provider)), hosts.agnes)) return true;
  return text::starts_with(text::lower(text::trim(model)), "agnes-video-");
}

std::string volcengine_task_probe_url(std::string_view base_url) {
  std::string_view base = bare_base(base_url);
  if (base.empty()) return {};
  constexpr std::string_view tail = "/contents/generations/tasks/healthcheck_probe_do_not_submit";
  std::string out(base);
  if (!text::ends_with(base, "/api/v3")) out += "/api/v3";
  out += tail;
  return out;
}

std::string openai_compat_root_for_probe(std::string_view base_url) {
  std::string_view base = bare_base(base_url);
  if (text::ends_with(base, "/api/v3")) base.remove_suffix(7);
  if (text::ends_with(base, "/v1")) return std::string(base);
  if (base.empty()) return {};
  return std::string(base) + "/v1";
}

std::string classify_upstream_model(std::string_view mid) {
  std::string s = text::lower(mid);
  if (contains_any(s, kVideoKeys)) return "video";
  if (contains_any(s, kImageKeys)) return "image";
  return "chat";
}

std::string selected_model(const Json& requested, std::string_view fallback) {
  std::string chosen = value::is_empty(requested) ? std::string(fallback) : value::text_form(requested);
  std::string name(text::trim(chosen));
  if (name.empty()) throw http::Error(400, "模型名称不能为空");
  bool bad = text::cp_length(name) > kMaxModelName;
  for (unsigned char c : name) bad = bad || c < 32 || c == 127;
  if (bad) throw http::Error(400, "模型名称不合法：" + name);
  return name;
}

bool looks_like_vision_chat_model(std::string_view model) {
  std::string s = text::lower(text::trim(model));
  return !s.empty() && contains_any(s, kVisionKeys);
}

std::string modelscope_size(const Json& value, std::string_view fallback) {
  static const Regex size_pattern(R"(\d{2,5}x\d{2,5})");
  std::string chosen = value::is_empty(value) ? std::string(fallback) : value::text_form(value);
  std::string size = text::replace_all(text::lower(text::trim(chosen)), "*", "x");
  if (size_pattern.fullmatch(size)) return size;
  throw http::Error(400, "ModelScope size 格式不正确：" + chosen + "，应为 WxH，例如 1024x1024");
}

}  // namespace morvat::helpers
