/*
 * Ties the configuration together at start-up: the settings file is created if missing, loaded
 * into the environment overlay, and the first settings snapshot is read from that overlay. Later
 * saves change the file and the overlay only. The snapshot follows when a reload is asked for or
 * the server list is set.
 */
#include "core/config.hpp"

#include <iostream>

namespace morvat {

// Members are built in declaration order, so startup_messages_ already exists when start() fills
// it.
Config::Config(Locations locations, Environment env, Upstreams upstreams)
    : locations_(std::move(locations)),
      upstreams_(std::move(upstreams)),
      env_(std::move(env)),
      env_file_(locations_.api_env_file, locations_.data_dir),
      settings_(start(env_, env_file_, upstreams_, startup_messages_)) {}

Settings Config::start(Environment& env, EnvFile& file, const Upstreams& upstreams,
                       std::vector<std::string>& messages) {
  for (std::string& m : file.ensure_runtime_config_files()) messages.push_back(std::move(m));
  for (std::string& m : file.load_env_file(env).messages) messages.push_back(std::move(m));
  // read_settings is handed the overlay, not the file, so the load above has to come first.
  settings::ReadResult read = settings::read_settings(env, upstreams);
  for (std::string& m : read.messages) messages.push_back(std::move(m));
  for (const std::string& m : messages) std::cout << m << '\n';
  std::cout.flush();
  return std::move(read.settings);
}

std::string Config::read_api_env_value(std::string_view key) const {
  return env_file_.read_api_env_value(key);
}

void Config::update_env_values(const EnvUpdates& updates) {
  env_file_.update_env_values(updates, env_);
}

void Config::reload_env_globals() { settings_.reload_env_globals(env_, upstreams_); }

void Config::set_comfyui_instances(std::vector<std::string> instances) {
  settings_.set_comfyui_instances(std::move(instances));
}

namespace locations {

Locations decide(const PackagingFlags& flags, const ProcessFacts& facts, const Environment& env) {
  // The base folder is decided first because the user folder depends on it.
  fs::path base = get_base_dir(flags, facts);
  fs::path user = get_user_data_dir(flags, env, base);
  return Locations::under(std::move(base), std::move(user));
}

}  // namespace locations

}  // namespace morvat
