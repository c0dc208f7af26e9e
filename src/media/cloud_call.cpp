/*
 * Pauses between attempts of an outside call in short slices that a cancel flag can end, and turns
 * a caught exception into quotable text.
 */
#include "media/cloud_call.hpp"

#include <thread>


namespace morvat::media {

bool CloudCall::wait(std::chrono::milliseconds duration) const {
  if (pause) return pause(duration);
  const auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until) {
    if (cancel != nullptr && cancel->load()) return false;
    // A 120 ms wait sleeps about 50, 50 and 20 ms, so a cancel is noticed within about one slice.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
  }
  return cancel == nullptr || !cancel->load();
}

std::string failure_text(const std::exception& error) {
  if (const auto* e = dynamic_cast<const Error*>(&error)) return std::to_string(e->status()) + ": " + e->what();
  return error.what();
}

}  // namespace morvat::media
