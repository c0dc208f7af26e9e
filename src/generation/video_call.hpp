#pragma once
// What one video generation uses of the running program: the settings, the provider list (and
// its gateway hosts), the App's HTTP client, the clock of its waits and the signal that ends them
// when the program stops, where console and "[NET-ERR]" lines go, and this server's port. Every
// call through it blocks its thread: the canvas video route runs it on the outside-call executor.
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "diagnostics/console.hpp"
#include "generation/image_saver.hpp"
#include "http/client.hpp"
#include "media/cloud_call.hpp"
#include "media/handoff.hpp"
#include "providers/image_tasks.hpp"

namespace morvat {
class Config;
}
namespace morvat::providers {
class ProviderStore;
}

namespace morvat::generation {

struct VideoCall {
  const Config& config;
  const providers::ProviderStore& providers;
  http::Client& client;
  providers::WaitClock clock;
  const providers::CancelSignal* cancel = nullptr;
  diagnostics::LineSink console = diagnostics::stdout_lines();
  // Prints the "[NET-ERR] <label> | ..." line of a failed outside call. Empty: nothing printed.
  std::function<void(std::string_view label, const std::exception_ptr& error)> log_net_error = {};
  // This server's port: client-named downloads never come back to it.
  int server_port = 0;

  // VIDEO_POLL_TIMEOUT for connecting, reading and writing (at least 1 ms: libcurl reads 0 as
  // no limit).
  http::Timeouts timeouts() const;
  // One request to a video gateway: those time-outs, no redirects (the key is a header), cut
  // short when the signal is cancelled. Headers are the caller's.
  http::RequestOptions request(std::string method, std::string url) const;
  // Waits `seconds` on the clock; a cancelled signal ends the wait (providers::ImageTaskCancelled).
  void pause(double seconds) const;
  // The same outside call as the media hand-off and the savers see it.
  media::CloudCall cloud_call() const;
  media::Handoff handoff() const;
  MediaSaveDeps saving() const;
  void net_error(std::string_view label, const std::exception_ptr& error) const {
    if (log_net_error) log_net_error(label, error);
  }
};

}  // namespace morvat::generation
