#pragma once
// Waiting for a condition, so that a busy machine only makes a test slower, never red: the
// condition is checked every few milliseconds until it holds or a generous limit has passed (a
// safety net against a hung test, never a measurement).
//   ASSERT_TRUE(test::eventually([&] { return tool.calls().size() == 2; }));
#include <chrono>
#include <thread>

namespace morvat::test {

inline constexpr std::chrono::seconds kPatience{30};

// Whether `done()` held before `limit` passed.
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = kPatience) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace morvat::test
