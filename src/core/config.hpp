#pragma once
// The configuration the running program shares: the data locations, the environment overlay, the
// settings file API/.env, the settings snapshot and the fixed outside addresses. The App owns one;
// a test builds one on a temporary folder.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.hpp"
#include "core/env_file.hpp"
#include "core/locations.hpp"
#include "core/settings.hpp"
#include "core/upstreams.hpp"

namespace morvat {

class Config {
 public:
  // Start-up, in this order: the locations are bound (decided by the caller, see
  // locations::decide), API/ and data/ and an empty API/.env are created when missing, the file
  // is loaded into `env` without replacing variables that exist, and the settings are read.
  // Problems are printed to standard output and kept in startup_messages(); none stops start-up.
  Config(Locations locations, Environment env, Upstreams upstreams = {});
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  const Locations& locations() const { return locations_; }
  const Upstreams& upstreams() const { return upstreams_; }
  Environment& env() { return env_; }
  const Environment& env() const { return env_; }
  EnvFile& env_file() { return env_file_; }
  const EnvFile& env_file() const { return env_file_; }

  // The current settings; keep the pointer for the work at hand rather than asking per value.
  std::shared_ptr<const Settings> settings() const { return settings_.get(); }

  // A value straight from API/.env ("" when absent).
  std::string read_api_env_value(std::string_view key) const;
  // Rewrites API/.env and then sets the environment (see EnvFile::update_env_values).
  void update_env_values(const EnvUpdates& updates);
  // After a provider save: the keys, gateway URL and model lists read again from the environment.
  void reload_env_globals();
  // The ComfyUI server list saved by the server-list route.
  void set_comfyui_instances(std::vector<std::string> instances);

  const std::vector<std::string>& startup_messages() const { return startup_messages_; }

 private:
  static Settings start(Environment& env, EnvFile& file, const Upstreams& upstreams,
                        std::vector<std::string>& messages);

  const Locations locations_;
  const Upstreams upstreams_;
  Environment env_;
  EnvFile env_file_;
  std::vector<std::string> startup_messages_;
  SettingsStore settings_;
};

namespace locations {

// Both roots decided the way start-up decides them, with every name below them bound.
Locations decide(const PackagingFlags& flags, const ProcessFacts& facts, const Environment& env);

}  // namespace locations

}  // namespace morvat
