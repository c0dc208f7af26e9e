#pragma once
// A thread-safe flag that threads can wait on: set, clear, test, and wait with a time-out. The
// desktop shell orders its threads (launcher, window events, splash hand-over, re-open watcher)
// with a handful of these.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace morvat::shell {

class Event {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    changed_.notify_all();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    set_ = false;
  }
  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }
  // True as soon as the flag is set; false when `timeout` passed first.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return set_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

}  // namespace morvat::shell
