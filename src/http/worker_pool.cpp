// The threads for blocking handlers. A thread starts only when a job arrives and every thread is
// busy, up to the ceiling (blocking work such as a slow disk or a child program may hold many at
// once); a thread with nothing to do for a while ends. So a server under memory-only load runs
// as many threads as requests are in flight, not the ceiling.
#include <algorithm>
#include <cstdio>

#include "http/server_impl.hpp"

namespace morvat::http::detail {

WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_end)
    : max_threads_(std::max<std::size_t>(1, max_threads)), idle_end_(idle_end) {}

void WorkerPool::submit(std::function<void()> job) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    // Threads that ended on their own are joined here, outside of any hot path of theirs.
    if (!ended_.empty()) {
      for (auto it = workers_.begin(); it != workers_.end();) {
        if (std::find(ended_.begin(), ended_.end(), it->get_id()) != ended_.end()) {
          finished.push_back(std::move(*it));
          it = workers_.erase(it);
        } else {
          ++it;
        }
      }
      ended_.clear();
    }
    if (idle_ >= jobs_.size()) {
      cv_.notify_one();
    } else if (live_ < max_threads_) {
      ++live_;
      workers_.emplace_back([this] { run(); });
    }
  }
  for (auto& t : finished) t.join();
}

void WorkerPool::stop() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
    dropped.swap(jobs_);
    threads.swap(workers_);
    ended_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads)
    if (t.joinable()) t.join();
  dropped.clear();  // queued requests are dropped with the server
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mutex_);
  return live_;
}

void WorkerPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty() && !stopping_) {
      ++idle_;
      const bool woken = cv_.wait_for(lock, idle_end_, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (!woken) {
        // Nothing to do for a while: this thread ends (the next busy moment starts another).
        --live_;
        ended_.push_back(std::this_thread::get_id());
        return;
      }
    }
    if (jobs_.empty()) {  // stopping
      --live_;
      return;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[http] worker job failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[http] worker job failed\n");
    }
    job = nullptr;  // what the job holds goes before the next wait
    lock.lock();
  }
}

}  // namespace morvat::http::detail
