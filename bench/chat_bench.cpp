// Chat: the conversation listing over 200 conversations of 500 messages (every file opened and
// parsed, as the GET route does), and the relay of 10,000 small streamed chunks (line splitting,
// JSON parse and delta extraction per chunk, the SSE framing of each delta).
//
//   scripts/build bench && build/bench/bench/morvat_bench --benchmark_filter=Chat
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "bench_support.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "documents/chat_streaming.hpp"
#include "documents/conversations.hpp"
#include "helpers/chat_stream.hpp"

namespace {

namespace fs = std::filesystem;
using morvat::Json;

// 200 conversations of 500 messages: the first listing (every file read) and the listing as the
// application answers it again (summaries remembered by file stamp).
void ListConversations200x500(benchmark::State& state, bool remembered) {
  const morvat::bench::Scratch scratch("chat_bench");
  std::mutex lock;
  const morvat::documents::ConversationStore store{
      .root = scratch.path, .lock = lock, .now_ms = {}, .new_id = {},
      .summaries = remembered ? std::make_shared<morvat::documents::ConversationSummaries>() : nullptr};
  const fs::path user = morvat::documents::user_dir(store, "u");
  for (int c = 0; c < 200; ++c) {
    Json doc{{"id", "c" + std::to_string(c)}, {"title", "对话"}, {"created_at", c}, {"updated_at", c},
             {"messages", Json::array()}};
    for (int m = 0; m < 500; ++m) {
      doc["messages"].push_back(Json{{"id", morvat::ids::uuid4_hex()},
                                     {"role", m % 2 ? "assistant" : "user"},
                                     {"content", std::string(80, 'x')},
                                     {"created_at", 1700000000000LL + m}});
    }
    morvat::files::write_atomic(user / ("c" + std::to_string(c) + ".json"), morvat::json::dump_pretty(doc, 2));
  }
  if (remembered) morvat::documents::list_conversations(store, "u");
  for (auto _ : state) benchmark::DoNotOptimize(morvat::documents::list_conversations(store, "u"));
}
void Chat_ListConversations200x500(benchmark::State& state) { ListConversations200x500(state, false); }
BENCHMARK(Chat_ListConversations200x500)->Unit(benchmark::kMillisecond);
void Chat_ListConversations200x500Remembered(benchmark::State& state) { ListConversations200x500(state, true); }
BENCHMARK(Chat_ListConversations200x500Remembered)->Unit(benchmark::kMillisecond);

void Chat_Relay10000Chunks(benchmark::State& state) {
  std::string chunk =
      "data: " + Json{{"choices", Json::array({Json{{"delta", Json{{"content", "字"}}}}})}}.dump() + "\n\n";
  for (auto _ : state) {
    morvat::documents::LineSplitter splitter;
    std::size_t sent = 0;
    for (int i = 0; i < 10000; ++i) {
      splitter.feed(chunk, [&](std::string_view line) {
        if (line.empty()) return true;
        const Json data = morvat::json::parse(line.substr(6));
        sent += morvat::helpers::sse_event(Json{{"type", "delta"}, {"delta", morvat::helpers::text_delta_from_chat_chunk(data)}})
                    .size();
        return true;
      });
    }
    benchmark::DoNotOptimize(sent);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(Chat_Relay10000Chunks)->Unit(benchmark::kMillisecond);

}  // namespace
