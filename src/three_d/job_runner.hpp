#pragma once
// Where 3D jobs run: each on a thread of its own, at most `capacity` at once (a job and its
// Blender children can take a core and gigabytes each); later jobs wait in QUEUED. A job whose
// cancel flag is set while it waits never starts. The program's stop refuses new jobs, sets every
// flag and wakes the waiting jobs (cancel()); stop() does that and joins every thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "http/outside_calls.hpp"

namespace morvat::three_d {

class ThreeDJobRunner {
 public:
  explicit ThreeDJobRunner(int capacity = 2, http::ThreadStart start_thread = {})
      : capacity_(capacity), start_thread_(std::move(start_thread)) {}
  ~ThreeDJobRunner() { stop(); }
  ThreeDJobRunner(const ThreeDJobRunner&) = delete;
  ThreeDJobRunner& operator=(const ThreeDJobRunner&) = delete;

  // Runs `work` once a place is free (never when `cancel` is set first). What `work` throws is
  // dropped: a run reports through its job record. False, with `work` dropped unrun, once
  // stopping or when no thread could be started for it. A null `cancel` throws std::logic_error
  // and starts nothing.
  bool start(std::shared_ptr<std::atomic<bool>> cancel, std::function<void()> work);
  // True from cancel() or stop() on: no job starts any more.
  bool stopping();
  // A flag was set: the work of every waiting job whose flag is up goes before this returns
  // (with it what it holds, the job's place), and waiting jobs look at their flags again.
  void wake();
  // The program's stop: no job starts any more, every job's flag goes up and the waiting ones
  // end; nothing is joined.
  void cancel();
  // cancel(), then every thread is joined.
  void stop();
  // Returns once no job runs or waits (tests).
  void wait_idle();
  // The same with a deadline: true when idle.
  bool wait_idle_until(std::chrono::steady_clock::time_point deadline);

 private:
  // One job, under mutex_. Its work stays here while it waits, so a cancel can drop it (and what
  // it captured) at once; the job's thread takes it out when it runs.
  struct Job {
    std::shared_ptr<std::atomic<bool>> cancel;
    std::function<void()> work;
    bool waiting = true;  // neither run nor ended yet
    bool done = false;    // the thread has ended
  };
  struct Entry {
    std::thread thread;
    std::shared_ptr<Job> job;
  };
  void reap_locked(std::vector<std::thread>& finished);

  const int capacity_;
  const http::ThreadStart start_thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int running_ = 0;
  int pending_ = 0;  // started, not yet finished (running or waiting)
  bool stopping_ = false;
  std::vector<Entry> entries_;
};

}  // namespace morvat::three_d
