#pragma once
// The whole program, started in this process on a scratch folder, for benchmarks that go through
// HTTP: loopback address, a free port, release upstreams pointed at a closed port.
#include <filesystem>
#include <memory>

#include "app/app.hpp"
#include "core/env.hpp"
#include "core/locations.hpp"
#include "core/upstreams.hpp"

namespace morvat::bench {

// `vars` is the program's whole environment; HOME and LOCALAPPDATA default to folders under `root`.
inline std::unique_ptr<app::App> start_app(const std::filesystem::path& root, Environment::Variables vars = {}) {
  std::filesystem::create_directories(root / "program" / "static");
  app::AppConfig config;
  config.base_dir = root / "program";
  config.user_data_dir = root / "user";
  vars.emplace("HOME", (root / "home").string());
  vars.emplace("LOCALAPPDATA", (root / "local").string());
  config.environment = Environment(std::move(vars));
  config.packaging = PackagingFlags{};
  config.upstreams = Upstreams::pointed_at("http://127.0.0.1:9");
  config.address = "127.0.0.1";
  config.port = 0;
  auto app = app::assemble_app(std::move(config));
  app->start();
  return app;
}

}  // namespace morvat::bench
