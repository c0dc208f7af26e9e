#pragma once
// A whole application for one test: assembled on a fresh temporary folder (a program folder
// with an empty "static", a separate user data folder unless asked otherwise), served on
// 127.0.0.1 with an ephemeral port, with every outside address pointed at a closed local port
// so that nothing reaches the internet.
//   morvat::test::AppFixture f;
//   auto reply = f.get("/api/canvases");
//   morvat::test::AppFixture g({.env = {{"CHAT_MODEL", "m1"}}});
// Test-only routes go in `before_start` (f.app().server().router() is open until the start).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "core/env.hpp"
#include "support/http_test_client.hpp"
#include "support/temp_dir.hpp"

namespace morvat::test {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct AppFixtureOptions {
  // The process environment the application sees (nothing of the real one). HOME and
  // LOCALAPPDATA default to folders inside the temporary folder.
  EnvPairs env = {};
  // Written to <user data>/API/.env before the start when not empty.
  std::string env_file = {};
  // The user data folder is the program folder itself (a development layout).
  bool same_root = false;
  // Runs after assembly, before the server starts: test-only routes, exception handlers.
  std::function<void(app::App&)> before_start = {};
  bool start = true;
  // Changes the configuration before assembly (upstreams, update options).
  std::function<void(app::AppConfig&)> configure = {};
};

// A test's own process environment: HOME and LOCALAPPDATA in folders under `scratch_dir`, then
// `env` over them. Nothing of the real environment, so no test reads or writes the user's home or
// data folders (their logs, stores and state left by earlier runs of the program).
Environment::Variables private_environment(const std::filesystem::path& scratch_dir, const EnvPairs& env = {});

// What a test that runs a program installed on this machine takes of the real environment, so
// the program is found: PATH, and BLENDER_EXECUTABLE where it is set.
EnvPairs installed_program_search();

// The configuration the fixture assembles with.
app::AppConfig test_app_config(const std::filesystem::path& program_dir,
                               const std::filesystem::path& user_data_dir,
                               const std::filesystem::path& scratch_dir, const EnvPairs& env);

class AppFixture {
 public:
  explicit AppFixture(AppFixtureOptions options = {});
  ~AppFixture();
  AppFixture(const AppFixture&) = delete;
  AppFixture& operator=(const AppFixture&) = delete;

  app::App& app() { return *app_; }
  const TempDir& dir() const { return dir_; }
  std::filesystem::path program_dir() const;
  std::filesystem::path user_data_dir() const;

  std::uint16_t port() const { return app_->port(); }
  // "127.0.0.1:<port>": the Host header of a same-machine client.
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  // "http://127.0.0.1:<port>": the origin of the application's own pages.
  std::string origin() const { return "http://" + host(); }

  // Stops the application and starts it again over the same folders, as a user's next start.
  void restart();

  HttpReply get(std::string_view target, const HeaderPairs& headers = {}) const;
  HttpReply request(std::string_view method, std::string_view target,
                    const HeaderPairs& headers = {}, std::string_view body = {}) const;

 private:
  void assemble();

  TempDir dir_;
  AppFixtureOptions options_;
  std::unique_ptr<app::App> app_;
};

}  // namespace morvat::test
