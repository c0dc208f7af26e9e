#pragma once
// Work over many independent items (files of a folder read at a first listing) spread over the
// machine's cores.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace morvat::parallel {

// Items of a file read each (a canvas, a listing entry) that make a thread worth its start.
inline constexpr std::size_t kFilesPerThread = 64;

// Calls work(i) for every i in [0, count), on up to the machine's cores (one thread per
// `per_thread` items at most; the calling thread is one of them). Returns once every call is
// done; the first exception a call threw is thrown then (the other items still run). With no
// thread to be had, the calling thread does the rest.
template <class Work>
void for_each_index(std::size_t count, std::size_t per_thread, Work&& work) {
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  auto run = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      try {
        work(i);
      } catch (...) {
        std::lock_guard<std::mutex> guard(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t wanted = std::min(cores, (count + per_thread - 1) / std::max<std::size_t>(per_thread, 1));
  std::vector<std::thread> helpers;
  helpers.reserve(wanted);  // no growth (and no failure of it) once a thread runs
  for (std::size_t t = 1; t < wanted; ++t) {
    try {
      helpers.emplace_back(run);
    } catch (...) {
      break;  // no thread to be had (none left, or no memory for one): the rest run here
    }
  }
  run();
  for (std::thread& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace morvat::parallel
