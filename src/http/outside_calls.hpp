#pragma once
// Threads for the blocking calls to outside services that deferred routes make (model lists,
// endpoint probes, long upstream waits), and, in a second executor of their own, for the
// producers of stream replies that wait on an upstream. They are kept apart from the server's
// worker pool, so a crowd of slow upstreams never starves ordinary requests; at most
// `max_threads` jobs run at once, later ones wait in arrival order. Threads start on demand; they
// stay for later jobs, or end after `idle_end` without work when one is given.
//
//   executor.submit([responder, &client, cancel = executor.cancel_flag()] {
//     auto options = http::RequestOptions::get(url);
//     options.cancel = cancel;   // the wait ends when the program stops
//     ...
//   });
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace morvat::http {

class OutsideCallExecutor {
 public:
  // `idle_end` zero: threads stay once started.
  explicit OutsideCallExecutor(std::size_t max_threads, std::chrono::milliseconds idle_end = {});
  ~OutsideCallExecutor();  // stop()
  OutsideCallExecutor(const OutsideCallExecutor&) = delete;
  OutsideCallExecutor& operator=(const OutsideCallExecutor&) = delete;

  // Runs `job` on one of the threads. False once stopping: the job is dropped unrun. A job that
  // throws is reported on standard error; the thread goes on.
  bool submit(std::function<void()> job);

  // Sets the cancel flag, drops the queued jobs and joins the threads (running jobs finish,
  // their outside calls cut short by the flag). Safe to call more than once.
  void stop();
  // Sets the cancel flag only: running calls are cut short and no job starts any more, but
  // nothing is joined (the program's stop ends waits before it stops the server).
  void cancel();

  // Set once stop() begins; pass it as RequestOptions::cancel.
  const std::atomic<bool>* cancel_flag() const noexcept { return &stopping_; }

  std::size_t max_threads() const noexcept { return max_threads_; }
  // Threads running now (busy or idle).
  std::size_t threads() const;

 private:
  void run();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_end_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ended_;  // threads that ended for want of work, not yet joined
  std::size_t idle_ = 0;
};

}  // namespace morvat::http
