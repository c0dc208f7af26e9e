#include "http/outside_calls.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>
#include <utility>

namespace morvat::http {

OutsideCallExecutor::OutsideCallExecutor(std::size_t max_threads, std::chrono::milliseconds idle_end,
                                         ThreadStart start_thread)
    : max_threads_(std::max<std::size_t>(1, max_threads)), idle_end_(idle_end),
      start_thread_(std::move(start_thread)) {}

OutsideCallExecutor::~OutsideCallExecutor() { stop(); }

bool OutsideCallExecutor::submit(std::function<void()> job) { return add(job, true); }

bool OutsideCallExecutor::try_submit(std::function<void()> job) { return add(job, false); }

bool OutsideCallExecutor::add(std::function<void()>& job, bool may_queue) {
  std::vector<std::thread> finished;
  bool taken = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    // Threads that ended for want of work are joined here (they have returned already).
    if (!ended_.empty()) {
      std::erase_if(threads_, [&](std::thread& t) {
        if (std::find(ended_.begin(), ended_.end(), t.get_id()) == ended_.end()) return false;
        finished.push_back(std::move(t));
        return true;
      });
      ended_.clear();
    }
    // A new thread only when every running one is busy with an earlier job; the job is queued
    // only once its thread exists, so a thread that cannot be started leaves nothing behind.
    const bool idle_one = idle_ > jobs_.size();
    const bool room = threads_.size() < max_threads_;
    if (idle_one) {
      taken = true;
    } else if (room) {
      taken = start_thread_locked();
    } else {
      taken = may_queue;
    }
    if (taken) jobs_.push_back(std::move(job));
  }
  if (taken) cv_.notify_one();
  for (auto& t : finished) t.join();
  return taken;
}

bool OutsideCallExecutor::start_thread_locked() {
  try {
    // Room first, so a started thread is never lost to a failed insert.
    if (threads_.size() == threads_.capacity()) threads_.reserve(std::max<std::size_t>(8, 2 * threads_.capacity()));
    threads_.push_back(start_thread(start_thread_, [this] { run(); }));
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[outside-calls] no thread could be started: %s\n", e.what());
    return false;
  }
}

Error OutsideCallExecutor::refusal() const { return work_refusal(stopping_.load()); }

// The stop allocates nothing (an empty deque would), so it also stops while memory is short.
void OutsideCallExecutor::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
    ended_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
  drop_queued();
}

void OutsideCallExecutor::cancel() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  drop_queued();
}

void OutsideCallExecutor::drop_queued() noexcept {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Outside the lock: a dropped job's captures may hand work back or answer a client.
  }
}

std::size_t OutsideCallExecutor::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size() - ended_.size();
}

void OutsideCallExecutor::run() {
  std::unique_lock lock(mutex_);
  ++idle_;
  for (;;) {
    const auto has_work = [&] { return stopping_ || !jobs_.empty(); };
    bool woken = true;
    if (idle_end_.count() > 0)
      woken = cv_.wait_for(lock, idle_end_, has_work);
    else
      cv_.wait(lock, has_work);
    --idle_;
    if (stopping_) return;
    if (!woken) {
      // Nothing to do for a while: this thread ends; the next busy moment starts another. Short
      // of memory to note that, it stays: a thread that ended unnoted would still count as idle.
      try {
        ended_.push_back(std::this_thread::get_id());
        return;
      } catch (const std::bad_alloc&) {
        ++idle_;
        continue;
      }
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[outside-calls] job failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[outside-calls] job failed\n");
    }
    // Idle again before the job's captures go: a place they give back (a batch slot's) may be
    // taken at once by a job that then finds this thread free, not the ceiling reached.
    lock.lock();
    ++idle_;
    lock.unlock();
    job = nullptr;
    lock.lock();
  }
}

}  // namespace morvat::http
