/*
 * Builds what the code under test needs, each object on top of the one before: folder and fake
 * server, then the addresses, the Config, and the two stores that read from it. A test gets them
 * through ctx(), puts files where the stores look with the write helpers, and adds server routes
 * with answer(). Both stores report into the same list of lines.
 */
#pragma once
// A RunningHub client on a temporary program folder and user data folder: the fixed addresses
// point at a fake upstream on 127.0.0.1, keys are set per test, console lines are collected.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/json.hpp"
#include "http/client.hpp"
#include "providers/store.hpp"
#include "runninghub/context.hpp"
#include "runninghub/workflow_store.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"

namespace morvat::runninghub::test {

// Members are destroyed in reverse order, so the stores go before the Config, the locks and the
// lines they were given. Keep them declared in this order.
struct Fixture {
  morvat::test::TempDir dir;
  morvat::test::FakeUpstream fake;
  std::unique_ptr<Config> config;
  std::mutex global_config_lock;
  std::mutex workflow_lock;
  std::vector<std::string> lines;
  std::unique_ptr<providers::ProviderStore> store;
  std::unique_ptr<WorkflowStore> workflows;
  http::Client client;

  explicit Fixture(Environment::Variables vars = {}, const std::function<void(Upstreams&)>& tweak = {}) {
    Upstreams upstreams = Upstreams::pointed_at(fake.url(""));
    // The tweak has to run before the addresses are moved into the Config; a later change to this
    // local would have no effect.
    if (tweak) tweak(upstreams);
    config = std::make_unique<Config>(Locations::under(dir / "program", dir / "user"), Environment(std::move(vars)),
                                      std::move(upstreams));
    // The sink captures this, so the Fixture must stay where it was built; its mutex members
    // already rule out copying and moving.
    const auto sink = [this](std::string_view line) { lines.emplace_back(line); };
    store = std::make_unique<providers::ProviderStore>(*config, global_config_lock,
                                                       providers::ProviderOptions::from(config->upstreams()), sink);
    workflows = std::make_unique<WorkflowStore>(config->locations().runninghub_workflow_store_file, workflow_lock, sink);
  }

  // Pass false to get a context in which saved keys are withheld.
  Context ctx(bool stored_keys = true) {
    return Context{.config = *config, .store = *store, .client = client, .stored_keys = stored_keys};
  }
  const Locations& locations() const { return config->locations(); }

  void write_providers(const std::string& text) const { dir.write("user/data/api_providers.json", text); }
  std::string read_providers() const { return dir.read("user/data/api_providers.json"); }
  void write_definition(const Json& definition) const {
    dir.write("program/static/runninghub/api_providers.json", definition.dump());
  }
  // Answers GET `path` with a JSON body (or any body and type).
  void answer(const std::string& path, int status, std::string body, std::string type = "application/json") {
    // The handler owns its copies of status, body and type, because it runs after answer() has
    // returned.
    fake.get(path, [status, body = std::move(body), type = std::move(type)](const httplib::Request&,
                                                                              httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    });
  }
};

}  // namespace morvat::runninghub::test
