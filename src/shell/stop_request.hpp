#pragma once
// A request from outside the program to end it (a stop signal: SIGTERM, SIGINT, SIGHUP,
// SIGQUIT), and what the running launch mode does about it. Thread-safe: the request comes from
// the signal watcher, the action is set and cleared by the launcher.
#include <functional>
#include <mutex>

namespace morvat::shell {

class StopRequest {
 public:
  // Marks the request and runs the action (on this thread), if one is set.
  void request() {
    std::lock_guard lock(mutex_);
    requested_ = true;
    if (action_) action_();
  }
  bool requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
  }
  // Sets the action; runs it at once when the request has come already.
  void on_request(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    action_ = std::move(action);
    if (requested_ && action_) action_();
  }
  // Removes the action; once this returns it is not running and will not run.
  void clear() {
    std::lock_guard lock(mutex_);
    action_ = nullptr;
  }

 private:
  mutable std::mutex mutex_;
  bool requested_ = false;
  std::function<void()> action_;
};

}  // namespace morvat::shell
