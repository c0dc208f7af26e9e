#pragma once
// An Updater on a temporary program folder and data folder, with both release sources on one
// FakeUpstream and a key made for the test.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/startup.hpp"
#include "core/shared_state.hpp"
#include "http/client.hpp"
#include "http/error.hpp"
#include "platform/restarter.hpp"
#include "support/fake_release.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"
#include "support/test_crypto.hpp"
#include "update/updater.hpp"

namespace morvat::update::test_support {

namespace fs = std::filesystem;

// The status and detail of the http::Error the call throws; {0, ""} when it throws none.
template <class F>
std::pair<int, std::string> failure(F&& call) {
  try {
    call();
  } catch (const http::Error& e) {
    return {e.status(), e.what()};
  }
  return {0, ""};
}

// Records what it was asked to do and does nothing.
struct RecordingRestarter : platform::Restarter {
  std::vector<platform::RestartPlan> plans;
  void schedule(platform::RestartPlan plan) override { plans.push_back(std::move(plan)); }
};

struct Rig {
  test::TempDir dir;
  test::FakeUpstream fake;
  test::SigningKey key;
  test::FakeRelease release{fake, key};
  std::mutex update_lock;
  ReleaseListingCache tree_cache;
  std::shared_ptr<RecordingRestarter> restarter = std::make_shared<RecordingRestarter>();
  std::vector<std::string> out;
  std::unique_ptr<Updater> updater;

  fs::path program() const { return dir / "program"; }
  fs::path data() const { return dir / "data"; }

  // `configure` may change the options before the Updater is made.
  explicit Rig(std::function<void(UpdateOptions&)> configure = {}) {
    fs::create_directories(program() / "static");
    fs::create_directories(data());
    UpdateOptions options;
    options.public_keys = {key.public_hex()};
    options.https_only = false;
    options.restarter = restarter;
    if (configure) configure(options);
    updater = std::make_unique<Updater>(UpdaterSetup{
        .base_dir = program(),
        .static_dir = program() / "static",
        .data_dir = data(),
        .sources = app::release_sources(Upstreams::pointed_at(fake.url(""))),
        .client = std::make_shared<http::Client>(),
        .update_lock = &update_lock,
        .tree_cache = &tree_cache,
        .argv = {"/old/path/morvat", "--flag", "value"},
        .stop = {},
        .out = [this](std::string_view line) { out.emplace_back(line); },
        .err = [](std::string_view) {},
        .options = std::move(options)});
  }
};

}  // namespace morvat::update::test_support
