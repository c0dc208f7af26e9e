/*
 * Checks a reference by its prefix and reduces a provider's base URL to its gateway root, without
 * keeping any state.
 */
#include "media/video_inputs.hpp"

#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "providers/protocols.hpp"

namespace morvat::media {

bool valid_apimart_video_image_input(const Json& value) {
  if (!value.is_string()) return false;
  const std::string_view text = text::trim(value.get_ref<const std::string&>());
  return text.starts_with("http://") || text.starts_with("https://") || text.starts_with("asset://");
}

std::string video_api_root(const Settings& settings, const Json& provider) {
  const Json* base = value::get(provider, "base_url");
  std::string root = base != nullptr && !value::is_empty(base) ? value::text_form(*base) : settings.ai_base_url;
  while (!root.empty() && root.back() == '/') root.pop_back();
  // Trailing slashes must be gone by now or the suffixes would not match. One suffix at most is
  // cut: "host/api/v3/" becomes "host" for Volcano Engine, "host/api/v1" becomes "host/api" for
  // others.
  if (providers::is_volcengine_provider(provider)) {
    if (root.ends_with("/api/v3")) root.resize(root.size() - 7);
  } else if (root.ends_with("/v1") || root.ends_with("/v2")) {
    root.resize(root.size() - 3);
  }
  return root;
}

}  // namespace morvat::media
