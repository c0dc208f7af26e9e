/*
 * Derives the request options and dependency bundles of one video generation from the members of
 * VideoCall. The same cancel flag goes into each of them, or null when there is no signal, so one
 * cancellation reaches requests, hand-off and saving alike.
 */
#include "generation/video_call.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "core/config.hpp"
#include "core/settings.hpp"

namespace morvat::generation {

http::Timeouts VideoCall::timeouts() const {
  const double seconds = config.settings()->video_poll_timeout;
  // Clamping comes before llround so that the result fits the integer: 0.0002 s gives 0.2 ms and
  // is raised to 1, while infinity or NaN becomes 1e12 ms, about 31 years.
  const double ms = std::isfinite(seconds) ? std::clamp(seconds * 1000.0, 1.0, 1e12) : 1e12;
  const auto t = std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(ms)));
  return {.connect = t, .read = t, .write = t};
}

http::RequestOptions VideoCall::request(std::string method, std::string url) const {
  http::RequestOptions o;
  o.method = std::move(method);
  o.url = std::move(url);
  o.timeouts = timeouts();
  o.follow_redirects = false;
  o.cancel = cancel != nullptr ? cancel->flag() : nullptr;
  return o;
}

void VideoCall::pause(double seconds) const {
  // Checked on both sides of the sleep: a signal already cancelled starts no wait, and one
  // cancelled meanwhile throws instead of letting the caller go on to its next request.
  if (cancel != nullptr && cancel->cancelled()) throw providers::ImageTaskCancelled();
  clock.sleep(seconds);
  if (cancel != nullptr && cancel->cancelled()) throw providers::ImageTaskCancelled();
}

media::CloudCall VideoCall::cloud_call() const {
  return media::CloudCall{.config = config, .client = client, .console = console,
                          .cancel = cancel != nullptr ? cancel->flag() : nullptr};
}

media::Handoff VideoCall::handoff() const {
  return media::Handoff{config.locations(), config.env(), config.upstreams(), client, {},
                        cancel != nullptr ? cancel->flag() : nullptr, console};
}

MediaSaveDeps VideoCall::saving() const {
  return MediaSaveDeps{config, client, console, cancel != nullptr ? cancel->flag() : nullptr, server_port};
}

}  // namespace morvat::generation
