#pragma once
// A ThreadStart for AppConfig::start_thread that refuses, while `refusing` is set, the starts
// asked for by work that runs on a thread the server handed it: a thread it starts from any other
// thread (the server's I/O thread, started from the test's) is the first level, the worker and
// outside-call threads the I/O thread asks for are the second, and their own starts (a stream's
// producer, an update check's sources) are refused. So a request still gets its worker or
// outside-call thread, and what that work asks for on its own gets none.
//   std::atomic<bool> refusing{false};
//   config.start_thread = test::failing_inner_starts(refusing);
// And one whose n-th start and every later one fail: test::failing_from(n).
#include <atomic>
#include <functional>
#include <memory>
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

// A ThreadStart whose `nth` start (counting from 1) and every later one fail.
inline http::ThreadStart failing_from(int nth) {
  return [nth, starts = std::make_shared<std::atomic<int>>(0)](std::function<void()> body) {
    if (++*starts >= nth) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
}

}  // namespace morvat::test
