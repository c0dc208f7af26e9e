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
  config.port = 0;
  config.pool_threads = 8;
  return config;
}

AppFixture::AppFixture(AppFixtureOptions options) : same_root_(options.same_root) {
  fs::create_directories(program_dir() / "static");
  if (!options.env_file.empty()) dir_.write(user_data_dir() / "API" / ".env", options.env_file);
  app::AppConfig config =
      test_app_config(program_dir(), user_data_dir(), dir_.path() / "scratch", options.env);
  if (options.configure) options.configure(config);
  app_ = app::assemble_app(std::move(config));
  if (options.before_start) options.before_start(*app_);
  if (options.start) {
    app_->start();
    // Every test begins where the start has settled (its tidy-ups run while the server answers).
    app_->start_tidied().wait_for(std::chrono::minutes(1));
  }
}

AppFixture::~AppFixture() {
  if (app_) app_->stop();
}

fs::path AppFixture::program_dir() const { return dir_.path() / "program"; }

fs::path AppFixture::user_data_dir() const {
  return same_root_ ? program_dir() : dir_.path() / "user-data";
}

HttpReply AppFixture::get(std::string_view target, const HeaderPairs& headers) const {
  return http_request(port(), "GET", target, headers);
}

HttpReply AppFixture::request(std::string_view method, std::string_view target,
                              const HeaderPairs& headers, std::string_view body) const {
  return http_request(port(), method, target, headers, body);
}

}  // namespace morvat::test
