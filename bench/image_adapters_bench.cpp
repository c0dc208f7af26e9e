// Image adapters on large inputs: the two Gemini payload variants with 16 inline references of
// about 0.8 MB of base64 each (built and serialised), and the image read out of a 20 MB Gemini
// answer from a loopback host with debug off.
//
//   scripts/build bench && build/bench/bench/morvat_bench --benchmark_filter=ImageAdapters
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "core/base64.hpp"
#include "core/config.hpp"
#include "core/ids.hpp"
#include "diagnostics/generation_trace.hpp"
#include "generation/adapters/gemini_payloads.hpp"
#include "generation/adapters/image_adapters.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "providers/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace morvat;

// Base64 text of `bytes` pseudo-random bytes (incompressible, like picture data).
std::string random_base64(std::size_t bytes, unsigned seed) {
  std::string raw(bytes, '\0');
  // Spreads small seeds over the 32-bit range, so each reference gets its own bytes. The xorshift
  // below needs a start other than zero, since zero would stay zero for good; seed 0 starts at 1.
  unsigned x = seed * 2654435761u + 1;
  for (char& c : raw) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return base64::encode(raw);
}

void ImageAdapters_GeminiVariants16(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / ("adapters_bench_" + ids::random_hex(6));
  const Locations loc = Locations::under(root / "program", root / "user");
  Json refs = Json::array();
  // 600,000 raw bytes become 800,000 base64 characters, so the 16 references hold 12.8 MB of text.
  // Seeds 1 to 16 keep them all different.
  for (unsigned i = 0; i < 16; ++i) refs.push_back({{"url", "data:image/jpeg;base64," + random_base64(600'000, i + 1)}});
  std::size_t bytes = 0;
  for (auto _ : state) {
    const Json variants = generation::gemini_generate_content_variants(loc, "a chair", "1536x1024", refs,
                                                                      [](std::string_view) {});
    // Serialising belongs to the measured work. Two bodies with all the references come to about
    // 25.6 MB, or 24.4 MiB in the counter.
    bytes = json::dump_compact(variants[0]).size() + json::dump_compact(variants[1]).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bodies_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(ImageAdapters_GeminiVariants16)->Unit(benchmark::kMillisecond)->Iterations(10);

void ImageAdapters_GeminiAnswer20MB(benchmark::State& state) {
  // 15,000,000 bytes encode to 20,000,000 characters. The JSON is joined as text, which works
  // because base64 has no character that needs escaping.
  const std::string answer = R"({"candidates": [{"content": {"parts": [{"text": "ok"}, {"inlineData": {"mimeType": "image/png", "data": ")" +
                             random_base64(15'000'000, 7) + R"("}}]}}]})";
  httplib::Server server;
  // The path must equal the one the adapter builds from base_url and its model name; the server
  // answers any other path with 404. The handler refers to the answer string, which therefore has
  // to outlive the server's thread.
  server.Post("/v1beta/models/gemini-3-pro-image:generateContent",
              [&](const httplib::Request&, httplib::Response& res) { res.set_content(answer, "application/octet-stream"); });  // not compressed by the host
  // Binding before the thread starts makes the port known here. The wait below then holds the
  // first request back until the server is running.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const fs::path root = fs::temp_directory_path() / ("adapters_bench_" + ids::random_hex(6));
  // A private root and a hand-made environment keep the machine's own settings and keys out of the
  // run.
  Config config(Locations::under(root / "program", root / "user"),
                Environment(Environment::Variables{{"API_PROVIDER_GM_KEY", "k"}}));
  std::mutex lock;
  providers::ProviderStore store(config, lock, providers::ProviderOptions::from(config.upstreams()),
                                 [](std::string_view) {});
  http::Client client;
  diagnostics::GenerationTraceLog trace(root / "program", [](std::string_view) {});
  http::Context context;
  generation::ImageAdapters adapters;
  // Built from the objects above, which are declared first and so are destroyed after it.
  const generation::GenerationDeps deps{config, store, client, trace, context, adapters, nullptr,
                                        providers::steady_wait_clock(), [](std::string_view) {}};
  // Sends the adapter to the loopback server; the path in base_url is the start of the route
  // registered above.
  const Json provider = {{"id", "gm"}, {"protocol", "gemini"},
                         {"base_url", "http://127.0.0.1:" + std::to_string(port) + "/v1beta"}};
  const Json refs = Json::array();
  Json params = Json::object();
  const generation::PromptRecorder recorder = [](std::string_view) {};
  for (auto _ : state) {
    // The request is built inside the loop, but its cost is tiny beside reading a 20 MB answer.
    const generation::AdapterRequest request{"a chair", "1024x1024", "", "", refs, provider, params, "", recorder};
    benchmark::DoNotOptimize(generation::generate_gemini_provider_image(request, deps));
  }
  // Counts the answer as it travels, base64 and JSON included, and not the decoded picture.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
  // Stopping makes listen_after_bind return, so the join can finish. Without the join, destroying
  // a running thread would end the process.
  server.stop();
  thread.join();
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(ImageAdapters_GeminiAnswer20MB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
