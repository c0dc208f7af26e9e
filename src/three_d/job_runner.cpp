#include "three_d/job_runner.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

namespace morvat::three_d {

void ThreeDJobRunner::reap_locked(std::vector<std::thread>& finished) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->job->done) {
      finished.push_back(std::move(it->thread));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

bool ThreeDJobRunner::start(std::shared_ptr<std::atomic<bool>> cancel, std::function<void()> work) {
  // A flag made here would be one the job's cancel never sets: the job would wait for a run slot,
  // holding its place, until one frees.
  if (!cancel) throw std::logic_error("a 3D job is started without its cancel flag");
  std::vector<std::thread> finished;
  bool started = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    reap_locked(finished);
    auto job = std::make_shared<Job>();
    job->cancel = std::move(cancel);
    job->work = std::move(work);
    auto body = [this, job] {
      bool run = false;
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopping_ || job->cancel->load() || running_ < capacity_; });
        run = !stopping_ && !job->cancel->load();
        if (run) ++running_;
        job->waiting = false;
        work.swap(job->work);  // empty when a cancel dropped it already
      }
      if (run) {
        try {
          work();
        } catch (...) {
        }
      }
      work = nullptr;  // what it holds goes before the job counts as ended
      {
        std::lock_guard lock(mutex_);
        if (run) --running_;
        --pending_;
        job->done = true;
      }
      cv_.notify_all();
    };
    // The thread waits for this lock before it looks at anything, so it is counted in time.
    try {
      if (entries_.size() == entries_.capacity()) entries_.reserve(std::max<std::size_t>(8, 2 * entries_.capacity()));
      std::thread thread = http::start_thread(start_thread_, std::move(body));
      ++pending_;
      entries_.push_back({std::move(thread), std::move(job)});
      started = true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[3D RUNTIME] no thread could be started for a job: %s\n", e.what());
    }
  }
  for (auto& t : finished) t.join();
  return started;
}

bool ThreeDJobRunner::stopping() {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void ThreeDJobRunner::wake() {
  // A cancelled job that still waits gives its place back here, before its cancel answers, not
  // when its thread gets round to ending: the next job is taken at once.
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    for (auto& e : entries_) {
      Job& job = *e.job;
      if (!job.waiting || !job.cancel->load() || !job.work) continue;
      dropped.emplace_back();
      dropped.back().swap(job.work);
    }
  }
  cv_.notify_all();
  dropped.clear();  // outside the lock: the captures give places back
}

void ThreeDJobRunner::cancel() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& e : entries_) e.job->cancel->store(true);
  }
  cv_.notify_all();
}

void ThreeDJobRunner::stop() {
  cancel();
  // No entry comes after the cancel: start() refuses from then on.
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mutex_);
    entries.swap(entries_);
  }
  for (auto& e : entries) {
    if (e.thread.joinable()) e.thread.join();
  }
}

void ThreeDJobRunner::wait_idle() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return pending_ == 0; });
}

bool ThreeDJobRunner::wait_idle_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return cv_.wait_until(lock, deadline, [&] { return pending_ == 0; });
}

}  // namespace morvat::three_d
