/*
 * Treats failed accepts as runs: failed() opens or extends one, accepted() closes it and resets
 * the counters. The caller supplies the time, waits out the pause and writes the line; no lock
 * guards the members.
 */
#include "http/accept_backoff.hpp"

#include <algorithm>

namespace morvat::http {

AcceptBackoff::Step AcceptBackoff::failed(std::string_view reason, Clock::time_point now) {
  Step step{kFirstPause, {}};
  if (in_run_++ == 0) {
    pause_ = kFirstPause;
    unlogged_ = 0;
    logged_at_ = now;
    step.line = "[http] accept failed: " + std::string(reason) + "; accepting pauses and is tried again, less often while it fails";
    return step;
  }
  // Pauses within a run go 100, 200, 400, 800, 1600 and then 2000 ms.
  pause_ = std::min<std::chrono::milliseconds>(pause_ * 2, kLongestPause);
  step.pause = pause_;
  ++unlogged_;
  // Checked only on a failure, so the reported seconds may exceed kLogEvery.
  if (now - logged_at_ >= kLogEvery) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - logged_at_).count();
    step.line = "[http] accept failed " + std::to_string(unlogged_) + " more times in the last " +
                std::to_string(seconds) + " s: " + std::string(reason);
    unlogged_ = 0;
    logged_at_ = now;
  }
  return step;
}

std::string AcceptBackoff::accepted() {
  if (in_run_ == 0) return {};
  const std::string line = "[http] accepting again after " + std::to_string(in_run_) + " failed accepts";
  in_run_ = 0;
  unlogged_ = 0;
  pause_ = std::chrono::milliseconds(0);
  return line;
}

}  // namespace morvat::http
