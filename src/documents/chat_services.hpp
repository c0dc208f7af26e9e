#pragma once
// What the chat turns, the agent and the canvas call use of the running program, passed
// explicitly. Every blocking call (upstreams, image generation, ffmpeg) runs on the caller's
// thread: the routes put them on the outside-call executor or a stream's worker.
#include <atomic>
#include <chrono>
#include <functional>

#include "core/config.hpp"
#include "diagnostics/console.hpp"
#include "documents/chat_call.hpp"
#include "documents/conversations.hpp"
#include "generation/image_generation.hpp"

namespace morvat::diagnostics {
class GenerationTraceLog;
}

namespace morvat::documents {

struct ChatServices {
  const Config& config;
  const providers::ProviderStore& providers;
  http::Client& client;
  diagnostics::GenerationTraceLog& trace_log;
  const generation::ImageAdapters& adapters;
  ConversationStore conversations;
  const std::atomic<bool>* cancel = nullptr;  // the program is stopping
  // This server's listening port, read at each call (it is bound after the routes are made):
  // client-named videos are never fetched from it. Empty: no port of ours is known.
  std::function<int()> server_port = {};
  diagnostics::LineSink console = diagnostics::stdout_lines();
  // Milliseconds of a monotonic clock, for the elapsed times of the trace; empty: steady_clock.
  std::function<double()> monotonic_ms = {};
  // Task waits of image generation; empty `now`: the steady clock.
  providers::WaitClock wait_clock = {};

  int own_port() const { return server_port ? server_port() : 0; }
  double elapsed_since(double start_ms) const;
  double now_monotonic_ms() const;
  ChatCallDeps chat_call() const;
  generation::GenerationDeps generation(http::Context& trace_context) const;
};

}  // namespace morvat::documents
