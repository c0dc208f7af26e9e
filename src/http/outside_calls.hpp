#pragma once
// Threads on demand for blocking work: the server's worker pool, and apart from it the blocking
// waits on outside services and child programs (the deferred routes' calls, the work that goes
// on after a reply, and in executors of their own the producers of stream replies and the slots
// of an image batch), so a crowd of slow upstreams never starves ordinary requests. Threads
// start on demand, one per job when none is idle, up to `max_threads`; they stay for later jobs,
// or end after `idle_end` without work when one is given. The ceiling is a guard, sized by the
// App from what bounds the jobs (connections, background places), so no job waits for a thread;
// beyond it jobs would wait in arrival order.
//
// A job is either taken and runs, or refused and never runs: when the thread it needs cannot be
// started (a task limit of the process or its control group), it is refused, not queued, and the
// caller answers `refusal()` and makes nothing.
//
//   if (!executor.submit([responder, &client, cancel = executor.cancel_flag()] {
//         auto options = http::RequestOptions::get(url);
//         options.cancel = cancel;   // the wait ends when the program stops
//         ...
//       }))
//     responder.fail(std::make_exception_ptr(executor.refusal()));
//
// A deferred reply's work goes through http::answer_on (http/deferred_work.hpp), which answers
// the refusal also for a job that cancel() or stop() drops from the queue unrun.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/last_resort.hpp"
#include "http/error.hpp"

namespace morvat::http {

// Starts a thread running `body`; throws (std::system_error) when none can be started. Empty:
// std::thread. Tests pass one that fails.
using ThreadStart = std::function<std::thread(std::function<void()> body)>;

// `body` on a new thread, started by `start` (std::thread when empty); throws when none can be.
// Every thread of the program starts here (or runs its body through last_resort::run): what
// escapes the body, a shortage of memory among it, is reported and ends the thread, never the
// process.
inline std::thread start_thread(const ThreadStart& start, std::function<void()> body) {
  std::function<void()> guarded = [body = std::move(body)] { last_resort::run("[thread] a thread's work failed", body); };
  return start ? start(std::move(guarded)) : std::thread(std::move(guarded));
}

// A thread the program needs that could not be started: "无法启动线程 <name>: <reason>".
struct ThreadStartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// start_thread() for a thread the program cannot do without; its failure names the thread.
inline std::thread start_named_thread(const ThreadStart& start, std::string_view name, std::function<void()> body) {
  try {
    return start_thread(start, std::move(body));
  } catch (const std::exception& e) {
    throw ThreadStartError("无法启动线程 " + std::string(name) + ": " + e.what());
  }
}

// The refusal of work for which no thread could be started: 503 and this detail.
using morvat::kNoThreadForWork;
// The refusal once the program stops.
inline constexpr const char* kStopping = "服务正在关闭";
// What a caller answers for work an executor refused: 503, kStopping or kNoThreadForWork.
inline Error work_refusal(bool stopping) { return Error(503, stopping ? kStopping : kNoThreadForWork); }
// Where work catches the failure of an outside call, a child program or a wait and would answer
// it in a reply of its own (a 200 that says "unreachable", a per-item error, a fallback, a 4xx):
// a failure seen once `stopping` (the cancel flag the work's calls were given) is up is the
// stop's cut, whatever its kind (a cancel, a time-out, a reset), and throws work_refusal(true).
// A failure seen before the stop keeps its route's answer.
inline void refuse_if_stopping(const std::atomic<bool>* stopping) {
  if (stopping != nullptr && stopping->load()) throw work_refusal(true);
}

// Carried by a job (in a shared_ptr among its captures): runs `unrun` as the job's last copy goes,
// unless the job marked it run first. So work an executor refused, or dropped unrun from its queue
// (cancel(), stop()), still answers whoever waits for it.
class UnlessRun {
 public:
  explicit UnlessRun(std::function<void()> unrun) : unrun_(std::move(unrun)) {}
  UnlessRun(const UnlessRun&) = delete;
  UnlessRun& operator=(const UnlessRun&) = delete;
  ~UnlessRun() {
    if (ran_) return;
    try {
      unrun_();
    } catch (...) {
      // Nothing may escape a job's end; what `unrun` could not do stays undone.
    }
  }
  // On the job's own thread, before the job lets go of this.
  void ran() noexcept { ran_ = true; }

 private:
  std::function<void()> unrun_;
  bool ran_ = false;
};

class OutsideCallExecutor {
 public:
  // `idle_end` zero: threads stay once started.
  explicit OutsideCallExecutor(std::size_t max_threads, std::chrono::milliseconds idle_end = {},
                               ThreadStart start_thread = {});
  ~OutsideCallExecutor();  // stop()
  OutsideCallExecutor(const OutsideCallExecutor&) = delete;
  OutsideCallExecutor& operator=(const OutsideCallExecutor&) = delete;

  // Runs `job` on one of the threads. False once stopping, or when the thread it needs cannot
  // be started: the job is dropped unrun (see refusal()). A job that throws is reported on
  // standard error; the thread goes on.
  bool submit(std::function<void()> job);
  // Runs `job` only when a thread is free for it now (an idle one, or a new one under the
  // ceiling); never queues it. False otherwise, or once stopping: the caller does the work itself.
  bool try_submit(std::function<void()> job);
  // What to answer for a job refused just now: 503 kStopping once stopping, else 503
  // kNoThreadForWork.
  Error refusal() const;

  // Sets the cancel flag, drops the queued jobs and joins the threads (running jobs finish,
  // their outside calls cut short by the flag). Safe to call more than once.
  void stop();
  // Sets the cancel flag and drops the queued jobs: running calls are cut short and no job
  // starts any more, but nothing is joined (the program's stop ends waits before it stops the
  // server).
  void cancel();

  // Set once stop() begins; pass it as RequestOptions::cancel.
  const std::atomic<bool>* cancel_flag() const noexcept { return &stopping_; }
  std::size_t max_threads() const noexcept { return max_threads_; }
  // Threads running now (busy or idle).
  std::size_t threads() const;

 private:
  void run();
  // Takes the queued jobs out one by one (once stopping, no thread takes them any more).
  void drop_queued() noexcept;
  bool add(std::function<void()>& job, bool may_queue);
  bool start_thread_locked();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_end_;
  const ThreadStart start_thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ended_;  // threads that ended for want of work, not yet joined
  std::size_t idle_ = 0;
};

}  // namespace morvat::http
