#pragma once
// The pauses of a local run between two history polls. A pause ends early when the program
// stops, so no worker waits out a long run at shutdown; tests put in a pause that only counts.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

namespace morvat::comfy {

class PollPacer {
 public:
  // Replaces the clock's waiting (set before any run starts). Returns false to end the waiting.
  using Pause = std::function<bool(double seconds)>;
  void replace(Pause pause) { pause_ = std::move(pause); }

  // Waits `seconds`; false when the program is stopping (now or during the wait).
  bool pause(double seconds) {
    if (pause_) return pause_(seconds);
    std::unique_lock lock(mutex_);
    return !cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopped_; });
  }
  // True once the program stops.
  bool stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  Pause pause_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace morvat::comfy
