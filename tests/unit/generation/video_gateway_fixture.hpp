#pragma once
// One video generation's surroundings for the gateway generators: settings with the gateways'
// keys and VIDEO_POLL_TIMEOUT, a provider list whose Agnes and Yuli hosts are two fakes on
// 127.0.0.1, a fake temporary file host and result host, the HTTP client and a fake clock whose
// pauses pass at once (and are recorded).
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "generation/video_call.hpp"
#include "http/client.hpp"
#include "providers/image_tasks.hpp"
#include "providers/store.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"

namespace morvat::generation::test {

struct VideoGatewayFixture {
  morvat::test::TempDir dir;
  morvat::test::FakeUpstream agnes;  // the Agnes gateway
  morvat::test::FakeUpstream yuli;   // the Yuli gateway
  morvat::test::FakeUpstream files;  // temporary file host and result videos
  std::unique_ptr<Config> config;
  std::mutex provider_lock;
  std::unique_ptr<providers::ProviderStore> store;
  http::Client client;
  providers::CancelSignal cancel;
  double now = 0;
  std::vector<double> pauses;
  std::vector<std::string> console;

  explicit VideoGatewayFixture(std::string poll_timeout = "1800") {
    config = std::make_unique<Config>(
        Locations::under(dir / "program", dir / "user"),
        Environment(Environment::Variables{{"PATH", "/usr/bin:/bin"},
                                           {"API_PROVIDER_AG_KEY", "ag-key"},
                                           {"API_PROVIDER_YL_KEY", "yl-key"},
                                           {"VIDEO_POLL_TIMEOUT", poll_timeout},
                                           {"LITTERBOX_UPLOAD_URL", files.url("/litterbox")}}));
    std::filesystem::create_directories(config->locations().output_output_dir);
    providers::ProviderOptions options = providers::ProviderOptions::from(config->upstreams());
    options.gateways = {host_of(agnes), host_of(yuli)};
    store = std::make_unique<providers::ProviderStore>(*config, provider_lock, options,
                                                       [this](std::string_view l) { console.emplace_back(l); });
  }

  static std::string host_of(const morvat::test::FakeUpstream& fake) { return "127.0.0.1:" + std::to_string(fake.port()); }

  VideoCall call() {
    return VideoCall{.config = *config,
                     .providers = *store,
                     .client = client,
                     .clock = providers::WaitClock{[this] { return now; },
                                                   [this](double s) {
                                                     pauses.push_back(s);
                                                     now += s;
                                                   }},
                     .cancel = &cancel,
                     .console = [this](std::string_view l) { console.emplace_back(l); }};
  }

  static Json provider(const std::string& id, const morvat::test::FakeUpstream& gateway) {
    return {{"id", id}, {"name", id == "ag" ? "Agnes" : "玉玉API"}, {"base_url", gateway.url("/v1")},
            {"protocol", "openai"}, {"enabled", true}};
  }

  // Serves `bytes` as an mp4 at files:/videos/<name>.
  void serve_video(const std::string& name, std::string bytes) {
    files.get("/videos/" + name, [bytes](const httplib::Request&, httplib::Response& res) {
      res.set_content(bytes, "video/mp4");
    });
  }
};

}  // namespace morvat::generation::test
