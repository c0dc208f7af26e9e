/*
 * Builds the session and device file paths from the environment at each call, falling back to the
 * program folder when no application data folder can be found.
 */
#include "cloud/places.hpp"

#include <string>

#include "core/text.hpp"

namespace morvat::cloud {

// A relative XDG_DATA_HOME is ignored and HOME is tried next: HOME "/home/u" gives
// "/home/u/.local/share/MorvatAI".
std::optional<fs::path> CloudPlaces::app_data() const {
  const std::string local(text::trim(env_.value("LOCALAPPDATA")));
  if (!local.empty()) return fs::path(local) / "MorvatAI";
  // LOCALAPPDATA blank: the per-user folder as the rest of the program finds it, when it can.
  if (const fs::path xdg = env_.value("XDG_DATA_HOME"); !xdg.empty() && xdg.is_absolute())
    return xdg / "MorvatAI";
  if (const std::string home = env_.value("HOME"); !home.empty())
    return fs::path(home) / ".local" / "share" / "MorvatAI";
  return std::nullopt;
}

// The "auth" subfolder exists only under application data.
fs::path CloudPlaces::session_store() const {
  if (auto root = app_data()) return *root / "auth" / "commercial-sessions.json";
  return locations_.base_dir / "data" / "commercial-sessions.json";
}

fs::path CloudPlaces::device_file() const {
  if (auto root = app_data()) return *root / "device.json";
  return locations_.base_dir / "data" / "device.json";
}

}  // namespace morvat::cloud
