#pragma once
// One video generation's surroundings on a temporary folder: settings from the given variables,
// a provider list on a fake gateway at 127.0.0.1, the HTTP client, a fake wait clock that records
// its pauses and passes them at once, and the VideoCall built on all of it.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/json.hpp"
#include "generation/video_call.hpp"
#include "http/client.hpp"
#include "providers/store.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"

namespace morvat::generation::test {

struct VideoFixture {
  morvat::test::TempDir dir;
  morvat::test::FakeUpstream gateway;
  std::unique_ptr<Config> config;
  std::mutex provider_lock;
  std::unique_ptr<providers::ProviderStore> store;
  http::Client client;
  providers::CancelSignal cancel;
  std::vector<std::string> console_lines;
  std::vector<std::string> net_errors;
  double now = 0;
  std::vector<double> sleeps;
  std::unique_ptr<VideoCall> call;

  explicit VideoFixture(Environment::Variables vars = {}) {
    vars.emplace("API_PROVIDER_GW_KEY", "gw-key");
    vars.emplace("COMFLY_BASE_URL", "");
    config = std::make_unique<Config>(Locations::under(dir / "program", dir / "user"), Environment(std::move(vars)));
    store = std::make_unique<providers::ProviderStore>(*config, provider_lock,
                                                       providers::ProviderOptions::from(config->upstreams()),
                                                       [this](std::string_view line) { console_lines.emplace_back(line); });
    call = std::make_unique<VideoCall>(VideoCall{
        .config = *config,
        .providers = *store,
        .client = client,
        .clock = providers::WaitClock{[this] { return now; }, [this](double s) { sleeps.push_back(s); now += s; }},
        .cancel = &cancel,
        .console = [this](std::string_view line) { console_lines.emplace_back(line); },
        .log_net_error = [this](std::string_view label, const std::exception_ptr&) { net_errors.emplace_back(label); },
        .server_port = 0});
  }

  // A generic gateway entry on the fake, base URL ".../v1".
  Json provider(const std::string& id = "gw", const Json& extra = Json::object()) const {
    Json p = {{"id", id}, {"name", "Gateway"}, {"base_url", gateway.url("/v1")}, {"protocol", "openai"}, {"enabled", true}};
    for (const auto& item : extra.items()) p[item.key()] = item.value();
    return p;
  }
};

// The detail of the http::Error that `work` throws, with its status: "502 text"; "(no error)".
template <class F>
std::string failure_of(F&& work) {
  try {
    work();
  } catch (const Error& e) {
    return std::to_string(e.status()) + " " + (e.detail().is_string() ? e.detail().get<std::string>() : e.detail().dump());
  }
  return "(no error)";
}

}  // namespace morvat::generation::test
