/*
 * Turns a test's options into an application configuration, then assembles, starts, stops and
 * rebuilds the application from it. The constructor and restart() share assemble(), so a rebuilt
 * application gets the same options and hooks over the same folders.
 */
#include "support/app_fixture.hpp"

#include <chrono>

namespace morvat::test {

namespace fs = std::filesystem;

namespace {
// Nothing listens on the discard port of the loopback address: every outside call fails fast.
constexpr std::string_view kClosedOrigin = "http://127.0.0.1:9";
}  // namespace

Environment::Variables private_environment(const fs::path& scratch_dir, const EnvPairs& env) {
  Environment::Variables vars;
  vars["HOME"] = (scratch_dir / "home").string();
  vars["LOCALAPPDATA"] = (scratch_dir / "localappdata").string();
  // Applied last, so a test's own HOME replaces the default, and of a name given twice the later
  // value stays.
  for (const auto& [name, value] : env) vars[name] = value;
  return vars;
}

EnvPairs installed_program_search() {
  const Environment process = Environment::from_process();
  EnvPairs found;
  for (const char* name : {"PATH", "BLENDER_EXECUTABLE"}) {
    if (auto value = process.get(name)) found.emplace_back(name, std::move(*value));
  }
  return found;
}

app::AppConfig test_app_config(const fs::path& program_dir, const fs::path& user_data_dir,
                               const fs::path& scratch_dir, const EnvPairs& env) {
  app::AppConfig config;
  config.base_dir = program_dir;
  config.user_data_dir = user_data_dir;
  config.environment = Environment(private_environment(scratch_dir, env));
  config.packaging = PackagingFlags{};
  config.upstreams = Upstreams::pointed_at(kClosedOrigin);
  config.address = "127.0.0.1";
  // Port 0 has the system pick a free port, so fixtures can run side by side.
  config.port = 0;
  config.pool_threads = 8;
  return config;
}

AppFixture::AppFixture(AppFixtureOptions options) : options_(std::move(options)) {
  fs::create_directories(program_dir() / "static");
  if (!options_.env_file.empty()) dir_.write(user_data_dir() / "API" / ".env", options_.env_file);
  assemble();
}

void AppFixture::assemble() {
  // Built anew each time, since assembly consumes it; `configure` and `before_start` therefore run
  // again on every restart and must bear that.
  app::AppConfig config =
      test_app_config(program_dir(), user_data_dir(), dir_.path() / "scratch", options_.env);
  if (options_.configure) options_.configure(config);
  app_ = app::assemble_app(std::move(config));
  if (options_.before_start) options_.before_start(*app_);
  if (options_.start) {
    app_->start();
    // Every test begins where the start has settled (its tidy-ups run while the server answers).
    app_->start_tidied().wait_for(std::chrono::minutes(1));
  }
}

void AppFixture::restart() {
  if (app_) app_->stop();
  // The old application is gone before the new one opens the same folders. The new one may get
  // another port, so read port() again afterwards.
  app_.reset();
  assemble();
}

AppFixture::~AppFixture() {
  // Null when a restart's assembly threw. `dir_` is declared before `app_`, so the folder outlives
  // the application.
  if (app_) app_->stop();
}

fs::path AppFixture::program_dir() const { return dir_.path() / "program"; }

fs::path AppFixture::user_data_dir() const {
  return options_.same_root ? program_dir() : dir_.path() / "user-data";
}

HttpReply AppFixture::get(std::string_view target, const HeaderPairs& headers) const {
  return http_request(port(), "GET", target, headers);
}

HttpReply AppFixture::request(std::string_view method, std::string_view target,
                              const HeaderPairs& headers, std::string_view body) const {
  return http_request(port(), method, target, headers, body);
}

}  // namespace morvat::test
