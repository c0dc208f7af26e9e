#include "http/outside_calls.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

namespace morvat::http {

OutsideCallExecutor::OutsideCallExecutor(std::size_t max_threads)
    : max_threads_(std::max<std::size_t>(1, max_threads)) {}

OutsideCallExecutor::~OutsideCallExecutor() { stop(); }

bool OutsideCallExecutor::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    // A new thread only when every running one is busy with an earlier job.
    if (idle_ < jobs_.size() && threads_.size() < max_threads_) threads_.emplace_back([this] { run(); });
  }
  cv_.notify_one();
  return true;
}

void OutsideCallExecutor::stop() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
  dropped.clear();  // outside the lock: a dropped job's captures may answer a client
}

void OutsideCallExecutor::cancel() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
}

void OutsideCallExecutor::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[outside-calls] job failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[outside-calls] job failed\n");
    }
  }
}

}  // namespace morvat::http
