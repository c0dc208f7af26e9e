#pragma once
// A provider store on a temporary program folder and user data folder, with its console lines
// collected and keys set per test.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/json.hpp"
#include "providers/store.hpp"
#include "support/temp_dir.hpp"

namespace morvat::providers::test {

struct StoreFixture {
  morvat::test::TempDir dir;
  std::unique_ptr<Config> config;
  std::mutex lock;
  std::vector<std::string> lines;
  std::unique_ptr<ProviderStore> store;
  ProviderStore::WorkflowCompletion completion;

  explicit StoreFixture(Environment::Variables vars = {}) {
    config = std::make_unique<Config>(Locations::under(dir / "program", dir / "user"),
                                      Environment(std::move(vars)));
    reset_store();
  }

  void reset_store() {
    store = std::make_unique<ProviderStore>(
        *config, lock, ProviderOptions::from(config->upstreams()),
        [this](std::string_view line) { lines.emplace_back(line); },
        [this](const Json& provider) { return completion ? completion(provider) : provider; });
  }

  const Locations& locations() const { return config->locations(); }
  void write_providers(const std::string& text) const {
    dir.write("user/data/api_providers.json", text);
  }
  std::string read_providers() const { return dir.read("user/data/api_providers.json"); }
  void write_definition(const std::string& text) const {
    dir.write("program/static/runninghub/api_providers.json", text);
  }
  // Lines of API/.env written after start: reach only the direct file lookups.
  void write_env_file(const std::string& text) const { dir.write("user/API/.env", text); }
};

// Ids of a provider list, in order.
inline std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> ids;
  for (const Json& entry : list) ids.push_back(entry.value("id", ""));
  return ids;
}

}  // namespace morvat::providers::test
