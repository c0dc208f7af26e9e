#pragma once
// A ThreadStart for AppConfig::start_thread that refuses, while `refusing` is set, the starts
// asked for by a thread it started itself. The server's I/O thread is not one of those, so a
// request still gets its worker or outside-call thread; what that work then asks for on its own
// (a stream's producer, an update check's sources) gets none.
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
    static thread_local bool started_here = false;
    if (refusing.load() && started_here) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread([body = std::move(body)] {
      started_here = true;
      body();
    });
  };
}

}  // namespace morvat::test
