/*
 * Plays the window system for tests. Created windows wait until the next run(), which takes them
 * over and hands them to its scenario on the calling thread, while the start callback runs on a
 * second one.
 */
#include "fake_window_facility.hpp"

#include <thread>

namespace morvat::test {

std::shared_ptr<platform::Window> FakeWindowFacility::create_window(
    const platform::WindowOptions& options) {
  if (fail_create) throw platform::WindowError("fake: cannot create a window");
  std::lock_guard lock(mutex_);
  auto window = std::make_shared<FakeWindow>("w" + std::to_string(all_.size() + 1), options);
  all_.push_back(window);
  pending_.push_back(window);
  return window;
}

void FakeWindowFacility::run(const platform::LoopOptions& options) {
  if (unavailable) throw platform::WindowError(*unavailable);
  std::vector<std::shared_ptr<FakeWindow>> windows;
  Scenario scenario;
  {
    // Held only for the bookkeeping: a scenario or start callback that creates a window takes this
    // mutex itself.
    std::lock_guard lock(mutex_);
    loops_.push_back(options);
    windows.swap(pending_);
    // Loops beyond the supplied scenarios get an empty one, which is skipped.
    if (next_scenario_ < scenarios.size()) scenario = scenarios[next_scenario_++];
  }
  std::thread start;
  if (options.start) start = std::thread(options.start);
  if (scenario) scenario(windows);
  if (start.joinable()) start.join();
}

std::vector<std::shared_ptr<FakeWindow>> FakeWindowFacility::windows() const {
  std::lock_guard lock(mutex_);
  return all_;
}

std::vector<platform::LoopOptions> FakeWindowFacility::loops() const {
  std::lock_guard lock(mutex_);
  return loops_;
}

}  // namespace morvat::test
