/*
 * Builds the full set of dependencies that an image generation needs and runs one through
 * generate, so that a test only has to script the gateway and inspect what was collected. The
 * constructor works in a fixed order: settings, provider file, provider store, trace log and
 * finally the dependency bundle, which ties the earlier members together. Small helpers at the end
 * read recorded requests and the key order of objects.
 */
#pragma once
// One image generation's surroundings on a temporary folder: settings with gateway keys, a
// provider list pointed at a fake gateway on 127.0.0.1, the HTTP client, a trace log and console
// that collect their lines, stub adapters and a fake clock whose sleeps pass at once.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/json.hpp"
#include "diagnostics/generation_trace.hpp"
#include "generation/image_generation.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "providers/store.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"

namespace morvat::generation::test {

// The bundle and the callbacks point back into this object, so it has to stay where it was built.
// Members are destroyed in reverse order, which is why deps stands last and store comes after the
// config and lock it uses.
struct GenerationFixture {
  morvat::test::TempDir dir;
  morvat::test::FakeUpstream gateway;
  std::unique_ptr<Config> config;
  std::mutex provider_lock;
  std::unique_ptr<providers::ProviderStore> store;
  http::Client client;
  std::vector<std::string> trace_lines;
  std::vector<std::string> console_lines;
  std::unique_ptr<diagnostics::GenerationTraceLog> trace;
  http::Context context;
  ImageAdapters adapters;
  providers::CancelSignal cancel;
  double now = 0;
  std::vector<double> sleeps;
  std::unique_ptr<GenerationDeps> deps;

  explicit GenerationFixture(Environment::Variables vars = {}) {
    // The middle part of each variable name is a provider id in upper case, matching the gw, jm
    // and am entries below. A value that the test passed in under the same name is kept, because
    // emplace does not replace it.
    vars.emplace("API_PROVIDER_GW_KEY", "gw-key");
    vars.emplace("API_PROVIDER_JM_KEY", "jm-key");
    vars.emplace("API_PROVIDER_AM_KEY", "am-key");
    config = std::make_unique<Config>(Locations::under(dir / "program", dir / "user"), Environment(std::move(vars)));
    // The list is written before the store is built, so it is there for the store's first read.
    // The three entries differ in protocol or request mode: plain openai, openai with JSON
    // requests, and apimart.
    write_providers(Json::array({provider("gw", "openai"), provider("jm", "openai", "openai-json"),
                                 provider("am", "apimart")}));
    store = std::make_unique<providers::ProviderStore>(*config, provider_lock,
                                                       providers::ProviderOptions::from(config->upstreams()),
                                                       [this](std::string_view line) { console_lines.emplace_back(line); });
    trace = std::make_unique<diagnostics::GenerationTraceLog>(
        dir / "program", [this](std::string_view line) { trace_lines.emplace_back(line); });
    context.trace_id = "GEN-TEST";
    // A sleep is recorded and moves the clock on by its length: two sleeps of 5 seconds leave now
    // at 10 without any waiting, so loops with a time limit still reach it.
    deps = std::make_unique<GenerationDeps>(GenerationDeps{
        *config, *store, client, *trace, context, adapters, &cancel,
        providers::WaitClock{[this] { return now; }, [this](double s) { sleeps.push_back(s); now += s; }},
        [this](std::string_view line) { console_lines.emplace_back(line); }});
  }

  // Only gw has a display name; the others leave it empty, which brings fallback wording into
  // play.
  Json provider(const std::string& id, const std::string& protocol, const std::string& mode = "openai") const {
    return {{"id", id},
            {"name", id == "gw" ? "Gateway" : ""},
            {"base_url", gateway.url("/v1")},
            {"protocol", protocol},
            {"image_request_mode", mode},
            {"enabled", true},
            {"image_models", {"flux", "gpt-image-2"}}};
  }

  // The path must agree with the user folder that the constructor gives to Locations::under.
  void write_providers(const Json& list) const {
    dir.write("user/data/api_providers.json", list.dump());
  }

  // Answers every POST under the gateway with `status` and `body`.
  void answer_posts(int status, std::string body) {
    // Status and body are captured by value, since the handler runs after this function has
    // returned.
    gateway.post("/*", [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  // The parameters are taken by reference, so a test can look at what the generation wrote into
  // them afterwards.
  ImageAnswer generate(const std::string& prompt, const std::string& size, const std::string& quality,
                       const std::string& model, const Json& refs, const std::string& provider_id, Json& params,
                       const std::string& aspect_ratio = "") {
    return generate_ai_image(*deps, prompt, size, quality, model, refs, provider_id, params, aspect_ratio);
  }
};

inline constexpr const char* kImageAnswer = R"({"data": [{"url": "https://img.example/out.png"}]})";

// The body of a recorded JSON request.
inline Json body_of(const morvat::test::RecordedRequest& request) { return json::parse(request.body); }

// Member names of an object, in order.
inline std::vector<std::string> keys_of(const Json& object) {
  // Returns names in stored order, which lets a test check the order of fields as well as their
  // presence.
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

}  // namespace morvat::generation::test
