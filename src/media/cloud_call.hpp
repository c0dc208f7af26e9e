#pragma once
// What one outside call of the media hand-off needs: the settings, the App's HTTP client, where
// console lines go, the clock of signed requests and the pause between attempts. Every call
// blocks its thread: callers run it on the outside-call executor or a worker, never an I/O thread.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "core/error.hpp"
#include "core/time.hpp"
#include "diagnostics/console.hpp"

namespace morvat {
class Config;
}
namespace morvat::http {
class Client;
}

namespace morvat::media {

struct CloudCall {
  const Config& config;
  http::Client& client;
  diagnostics::LineSink console = diagnostics::stdout_lines();
  // Set when the work is to stop (server shutting down): outside calls and pauses end early.
  const std::atomic<bool>* cancel = nullptr;
  // Waits for `duration`; false when cancelled first. Empty: a real wait that checks `cancel`.
  std::function<bool(std::chrono::milliseconds duration)> pause = {};
  // The time of signed requests. Empty: the system clock.
  std::function<timeutil::Clock::time_point()> now = {};

  bool wait(std::chrono::milliseconds duration) const;
  timeutil::Clock::time_point time() const { return now ? now() : timeutil::Clock::now(); }
};

// The text of a failure as the hand-off quotes it: "<status>: <detail>" for an Error, else what().
std::string failure_text(const std::exception& error);

}  // namespace morvat::media
