#pragma once
// A ThreadStart for AppConfig::start_thread that refuses, while `refusing` is set, the starts
// asked for by work that runs on a thread the server handed it: a thread it starts from any other
// thread (the server's I/O thread, started from the test's) is the first level, the worker and
// outside-call threads the I/O thread asks for are the second, and their own starts (a stream's
// producer, an update check's sources) are refused. So a request still gets its worker or
// outside-call thread, and what that work asks for on its own gets none.
//   std::atomic<bool> refusing{false};
//   config.start_thread = test::failing_inner_starts(refusing);
#include <atomic>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "http/outside_calls.hpp"

namespace morvat::test {

inline http::ThreadStart failing_inner_starts(const std::atomic<bool>& refusing) {
  return [&refusing](std::function<void()> body) {
    static thread_local int level = 0;  // 0: a thread this did not start
    if (refusing.load() && level >= 2) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread([body = std::move(body), parent = level] {
      level = parent + 1;
      body();
    });
  };
}

}  // namespace morvat::test
