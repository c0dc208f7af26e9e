#pragma once
// What the server does while its accepts fail (no descriptor or memory left: EMFILE, ENFILE,
// ENOBUFS, ENOMEM). The connection stays in the listener's backlog and accepting pauses, longer
// after each failure in a row (kFirstPause, doubling, at most kLongestPause), so a shortage that
// lasts costs a try every two seconds; the connection is taken once a descriptor is free again.
// The failures are logged at a bounded rate: the first of a run at once, then at most one line per
// kLogEvery with the number that failed since the line before, and one line when an accept goes
// through again. An hour at the limit writes about sixty lines.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvat::http {

class AcceptBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstPause{100};
  static constexpr std::chrono::milliseconds kLongestPause{2000};
  static constexpr std::chrono::seconds kLogEvery{60};

  struct Step {
    std::chrono::milliseconds pause;  // before the next accept
    std::string line;                 // to log now; empty: nothing
  };
  // An accept failed for `reason`.
  Step failed(std::string_view reason, Clock::time_point now);
  // An accept went through: the line that ends a run of failures (empty when none came before).
  std::string accepted();

 private:
  std::chrono::milliseconds pause_{0};
  std::uint64_t in_run_ = 0;    // failures since the last accept that went through
  std::uint64_t unlogged_ = 0;  // failures since the last line
  Clock::time_point logged_at_{};
};

}  // namespace morvat::http
