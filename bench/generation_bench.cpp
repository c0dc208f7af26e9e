// Image generation on large inputs: saving a 4096x2304 PNG (decode, ratio gate, new file), the same
// with a mask composite, the JSON-mode images call with 16 reference data URLs of 1536 pixels sent
// to a loopback gateway, and a 500 MB video copied from a loopback host (with the growth of the
// resident memory).
//
//   scripts/build bench && build/bench/bench/morvat_bench --benchmark_filter=Generation
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "core/base64.hpp"
#include "core/config.hpp"
#include "core/ids.hpp"
#include "diagnostics/generation_trace.hpp"
#include "generation/image_generation.hpp"
#include "generation/image_saver.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "media/image.hpp"
#include "providers/store.hpp"

#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace morvat;

// A user data folder under the temporary folder, removed at exit.
struct Place {
  // The random suffix keeps runs apart. This member must stay first: members are initialised in
  // the order they are declared, and config builds its paths from root.
  fs::path root = fs::temp_directory_path() / ("generation_bench_" + ids::random_hex(6));
  Config config{Locations::under(root / "program", root / "user"), Environment(Environment::Variables{
                                                                        {"API_PROVIDER_GW_KEY", "k"}})};
  http::Client client;
  // The output folder has to exist before clear_outputs runs, because directory_iterator throws on
  // a missing folder.
  Place() { fs::create_directories(config.locations().output_output_dir); }
  ~Place() {
    // With an error code, remove_all reports a failed clean-up without throwing, which matters
    // because an exception leaving a destructor ends the process.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void clear_outputs() const {
    // Removes plain entries only: fs::remove throws on a folder that still has something in it.
    for (const auto& entry : fs::directory_iterator(config.locations().output_output_dir)) fs::remove(entry.path());
  }
};

// An HTTP server on 127.0.0.1 for the loopback cases.
struct Loopback {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  Loopback() {
    // Binding comes before the thread starts, so port is already set when url() is called. The
    // wait below then holds the constructor until the server is running.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Loopback() {
    // stop() makes listen_after_bind return, which lets join finish. Destroying the thread while
    // still joinable would terminate the program.
    server.stop();
    thread.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

void Generation_SavePng4096(benchmark::State& state) {
  // Static, so the large picture is drawn and encoded once and shared by the plain and the masked
  // case.
  static const std::string png = media::encode_png(bench::busy_picture(4096, 2304));
  const bool masked = state.range(0) != 0;
  Place place;
  generation::MediaSaveDeps deps{place.config, place.client, [](std::string_view) {}};
  generation::ImageSaveOptions options;
  options.size = "4096x2304";
  if (masked) {
    // The base has half the target's sides and the mask a quarter (4096x2304, 2048x1152,
    // 1024x576), so all three are 16:9 but none match in size.
    options.base_ref = {{"url", "data:image/png;base64," + base64::encode(media::encode_png(bench::busy_picture(2048, 1152)))}};
    media::Image mask = media::make_image("L", 1024, 576);
    // The row width is 1024, so i % 1024 is the column: the left half becomes 255 and the right
    // half 0. For example, i = 1536 is column 512 of the second row and gets 0.
    for (std::size_t i = 0; i < mask.pixels.size(); ++i) mask.pixels[i] = (i % 1024) < 512 ? 255 : 0;
    options.mask_ref = {{"url", "data:image/png;base64," + base64::encode(media::encode_png(mask))}};
  }
  for (auto _ : state) {
    // Encoding the PNG to base64 happens inside the timed loop, so its cost is part of the result.
    Json image = {{"type", "b64"}, {"value", base64::encode(png)}, {"mime_type", "image/png"}};
    benchmark::DoNotOptimize(generation::save_ai_image_to_output(deps, image, options));
    // Deleting the saved files is kept out of the measured time, and each pass starts with an
    // empty output folder.
    state.PauseTiming();
    place.clear_outputs();
    state.ResumeTiming();
  }
}
BENCHMARK(Generation_SavePng4096)->Arg(0)->Arg(1)->ArgNames({"masked"})->Unit(benchmark::kMillisecond)->Iterations(5);

void Generation_JsonModeBody16(benchmark::State& state) {
  Loopback gateway;
  std::size_t body_bytes = 0;
  gateway.server.Post("/v1/images/generations", [&](const httplib::Request& req, httplib::Response& res) {
    body_bytes = req.body.size();
    // The answer is a short link and not image data, so the request body dominates the traffic.
    res.set_content(R"({"data": [{"url": "https://img.example/out.png"}]})", "application/json");
  });
  Place place;
  const Json providers = Json::array({{{"id", "gw"}, {"base_url", gateway.url("/v1")}, {"image_request_mode", "openai-json"},
                                       {"enabled", true}, {"image_models", {"flux"}}}});
  // The temporary stream closes at the end of this statement, so the file is fully written before
  // load_api_providers is called below.
  std::ofstream(place.config.locations().data_dir / "api_providers.json") << providers.dump();
  std::mutex lock;
  providers::ProviderStore store(place.config, lock, providers::ProviderOptions::from(place.config.upstreams()),
                                 [](std::string_view) {});
  diagnostics::GenerationTraceLog trace(place.root / "program", [](std::string_view) {});
  http::Context context;
  generation::ImageAdapters adapters;
  generation::GenerationDeps deps{place.config, store, place.client, trace, context, adapters, nullptr,
                                  providers::steady_wait_clock(), [](std::string_view) {}};
  Json refs = Json::array();
  for (int i = 0; i < 16; ++i) {
    // The height grows from 1024 to 1039, so the 16 references all differ.
    media::Image picture = bench::busy_picture(1536, 1024 + i);
    refs.push_back({{"url", "data:image/jpeg;base64," + base64::encode(media::encode_jpeg(picture, {.quality = 88}))}});
  }
  const Json provider = store.load_api_providers()[0];
  const generation::PromptRecorder recorder = [](std::string_view) {};
  for (auto _ : state) {
    Json params = Json::object();
    const generation::PreparedImageRequest request{"a chair", "1536x1024", "", "flux", refs, provider, "gw",
                                                   params, "3:2", recorder};
    benchmark::DoNotOptimize(generation::openai_images_call(deps, request));
  }
  // Holds the size of the last body the gateway received, counted after JSON and base64 encoding.
  state.counters["body_MiB"] = static_cast<double>(body_bytes) / (1024.0 * 1024.0);
}
BENCHMARK(Generation_JsonModeBody16)->Unit(benchmark::kMillisecond)->Iterations(10);

void Generation_SaveVideo500MB(benchmark::State& state) {
  constexpr std::size_t kSize = 500ull << 20;
  // One 1 MiB block is sent over and over. The host shares this process, so holding the whole
  // video here would distort the memory figures.
  const std::string block(1 << 20, 'v');
  Loopback host;
  host.server.Get("/video.mp4", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kSize, "video/mp4", [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
      // Sends at most one block per call, and less near the end: at offset kSize - 1000, no more
      // than 1000 bytes go out.
      const std::size_t n = std::min({length, block.size(), kSize - offset});
      return sink.write(block.data(), n);
    });
  });
  Place place;
  generation::MediaSaveDeps deps{place.config, place.client, [](std::string_view) {}};
  double growth_mib = 0;
  for (auto _ : state) {
    // The peak is reset before the current size is read, so that VmHWM minus before covers this
    // copy and not an earlier, higher peak.
    bench::reset_peak_rss();
    const long before = bench::proc_status_kib("VmRSS");
    const std::string url = generation::save_remote_video_to_output(deps, host.url("/video.mp4"));
    // Keeps the largest growth of all passes; the values are in KiB, so dividing by 1024 gives
    // MiB.
    growth_mib = std::max(growth_mib, static_cast<double>(bench::proc_status_kib("VmHWM") - before) / 1024.0);
    if (!url.starts_with("/assets/output/")) state.SkipWithError("the video was not stored");
    state.PauseTiming();
    place.clear_outputs();
    state.ResumeTiming();
  }
  state.counters["rss_growth_MiB"] = growth_mib;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(Generation_SaveVideo500MB)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
