// Readers of the settings snapshot against a writer that keeps reloading it. Besides the timing,
// this is the race check: build it with -fsanitize=thread and run it (see docs/performance.md).
// Every snapshot must be whole: its gateway key and first chat model come from one reload.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "core/env.hpp"
#include "core/settings.hpp"
#include "core/upstreams.hpp"

namespace {

using namespace morvat;

struct Shared {
  Environment env{Environment::Variables{{"COMFLY_API_KEY", "k0"}, {"CHAT_MODELS", "k0"}}};
  Upstreams upstreams;
  SettingsStore store{settings::read_settings(env, upstreams).settings};
  std::atomic<std::int64_t> torn{0};
};

Shared& shared() {
  static Shared s;
  return s;
}

void BM_SettingsReadersAgainstReload(benchmark::State& state) {
  Shared& s = shared();
  std::int64_t round = 0;
  for (auto _ : state) {
    if (state.thread_index() == 0) {
      const std::string value = "k" + std::to_string(++round);
      s.env.set_all({{"COMFLY_API_KEY", value}, {"CHAT_MODELS", value}});
      s.store.reload_env_globals(s.env, s.upstreams);
    } else {
      const std::shared_ptr<const Settings> snapshot = s.store.get();
      if (snapshot->ai_api_key != snapshot->chat_models.front()) s.torn.fetch_add(1);
      benchmark::DoNotOptimize(snapshot->ai_base_url.size());
    }
  }
  if (state.thread_index() == 0 && s.torn.load() != 0) {
    state.SkipWithError("a reader saw a snapshot mixing two reloads");
  }
}
BENCHMARK(BM_SettingsReadersAgainstReload)->Threads(4)->Threads(8)->UseRealTime();

void BM_SettingsSnapshotRead(benchmark::State& state) {
  Shared& s = shared();
  for (auto _ : state) benchmark::DoNotOptimize(s.store.get()->chat_models.size());
}
BENCHMARK(BM_SettingsSnapshotRead)->Threads(1)->Threads(8);

}  // namespace
