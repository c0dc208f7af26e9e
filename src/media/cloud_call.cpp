#include "media/cloud_call.hpp"

#include <thread>

#include "core/keys.hpp"
#include "core/text.hpp"

namespace morvat::media {

bool CloudCall::wait(std::chrono::milliseconds duration) const {
  if (pause) return pause(duration);
  const auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until) {
    if (cancel != nullptr && cancel->load()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
  }
  return cancel == nullptr || !cancel->load();
}

std::string failure_text(const std::exception& error) {
  if (const auto* e = dynamic_cast<const Error*>(&error)) return std::to_string(e->status()) + ": " + e->what();
  return error.what();
}

std::string without_sent_key(std::string text, const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    std::string key;
    if (text::iequals_ascii(name, "authorization")) key = keys::strip_auth_scheme(value);
    else if (text::iequals_ascii(name, "x-goog-api-key") || text::iequals_ascii(name, "x-api-key")) key = value;
    // Very short keys would mask ordinary words; real keys are far longer.
    if (key.size() < 8) continue;
    text = text::replace_all(text, key, keys::mask_secret(key));
  }
  return text;
}

}  // namespace morvat::media
