#pragma once
// Where the cloud account bridge keeps its files. Worked out again at every use, since
// LOCALAPPDATA is read from the program's environment each time.
//   session store  <app data>/auth/commercial-sessions.json
//   device file    <app data>/device.json
//   proxy log      <program folder>/data/commercial-proxy.log (always)
//   token key      <user data folder>/data/commercial-session.key
// <app data> is "MorvatAI" under LOCALAPPDATA (trimmed) when that is set; else the per-user
// application data folder (XDG_DATA_HOME, else ~/.local/share); only without any of those the
// program folder's own "data" folder, where both files then lie directly.
#include <filesystem>
#include <optional>

#include "core/env.hpp"
#include "core/locations.hpp"

namespace morvat::cloud {

namespace fs = std::filesystem;

class CloudPlaces {
 public:
  CloudPlaces(const Environment& env, const Locations& locations)
      : env_(env), locations_(locations) {}

  fs::path session_store() const;
  fs::path device_file() const;
  fs::path proxy_log() const { return locations_.base_dir / "data" / "commercial-proxy.log"; }
  fs::path token_key() const { return locations_.data_dir / "commercial-session.key"; }

 private:
  // The application data folder ("MorvatAI"), or nullopt when this user has none.
  std::optional<fs::path> app_data() const;

  const Environment& env_;
  const Locations& locations_;
};

}  // namespace morvat::cloud
