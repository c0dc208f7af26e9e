#include "http/outside_calls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "support/eventually.hpp"

namespace morvat::http {
namespace {

using namespace std::chrono_literals;

// Jobs that block until released, counting how many run at once.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int running = 0;
  int peak = 0;
  int done = 0;

  void job() {
    std::unique_lock lock(m);
    peak = std::max(peak, ++running);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --running;
    ++done;
    cv.notify_all();
  }
  bool wait_running(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, test::kPatience, [&] { return running == n; });
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
  bool wait_done(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, test::kPatience, [&] { return done == n; });
  }
};

TEST(OutsideCallExecutor, RunsAtMostItsThreadsAtOnceAndQueuesTheRest) {
  OutsideCallExecutor executor(3);
  Gate gate;
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(executor.submit([&] { gate.job(); }));
  ASSERT_TRUE(gate.wait_running(3));
  std::this_thread::sleep_for(50ms);  // a fourth would have started by now
  {
    std::lock_guard lock(gate.m);
    EXPECT_EQ(gate.running, 3);
  }
  gate.release();
  ASSERT_TRUE(gate.wait_done(7));
  EXPECT_EQ(gate.peak, 3);
  // A throwing job leaves its thread working.
  ASSERT_TRUE(executor.submit([] { throw std::runtime_error("boom"); }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(executor.submit([&] { ran = true; }));
  EXPECT_TRUE(test::eventually([&] { return ran.load(); }));
}

TEST(OutsideCallExecutor, TrySubmitTakesAFreeThreadOrNothingAndNeverQueues) {
  OutsideCallExecutor executor(2, 20ms);
  Gate gate;
  ASSERT_TRUE(executor.try_submit([&] { gate.job(); }));
  ASSERT_TRUE(executor.submit([&] { gate.job(); }));
  ASSERT_TRUE(gate.wait_running(2));
  std::atomic<bool> ran{false};
  EXPECT_FALSE(executor.try_submit([&] { ran = true; }));  // both threads busy: the caller runs it
  gate.release();
  ASSERT_TRUE(gate.wait_done(2));
  // An idle thread takes it (once one is back waiting); so does a new one after the idle ones ended.
  ASSERT_TRUE(test::eventually([&] { return executor.try_submit([&] { ran = true; }); }));
  EXPECT_TRUE(test::eventually([&] { return ran.load(); }));
  EXPECT_TRUE(test::eventually([&] { return executor.threads() == 0; }));
  ran = false;
  ASSERT_TRUE(executor.try_submit([&] { ran = true; }));
  EXPECT_TRUE(test::eventually([&] { return ran.load(); }));
  executor.stop();
  EXPECT_FALSE(executor.try_submit([] {}));
}

TEST(OutsideCallExecutor, StopSetsTheCancelFlagDropsQueuedJobsAndRefusesNewOnes) {
  OutsideCallExecutor executor(1);
  const std::atomic<bool>* cancel = executor.cancel_flag();
  std::atomic<bool> saw_cancel{false};
  std::atomic<bool> started{false};
  std::atomic<bool> queued_ran{false};
  ASSERT_TRUE(executor.submit([&] {
    started = true;
    while (!cancel->load()) std::this_thread::sleep_for(1ms);  // an outside call waiting
    saw_cancel = true;
  }));
  ASSERT_TRUE(executor.submit([&] { queued_ran = true; }));
  ASSERT_TRUE(test::eventually([&] { return started.load(); }));
  EXPECT_FALSE(cancel->load());
  executor.stop();
  EXPECT_TRUE(saw_cancel);
  EXPECT_FALSE(queued_ran);
  EXPECT_FALSE(executor.submit([] {}));
  executor.stop();  // again: nothing happens
}

TEST(OutsideCallExecutor, ThreadsIdleForTheirTimeEndAndLaterJobsStartNewOnes) {
  OutsideCallExecutor executor(4, 20ms);
  Gate gate;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(executor.submit([&] { gate.job(); }));
  ASSERT_TRUE(gate.wait_running(3));
  EXPECT_EQ(executor.threads(), 3u);
  gate.release();
  ASSERT_TRUE(gate.wait_done(3));
  EXPECT_TRUE(test::eventually([&] { return executor.threads() == 0; }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(executor.submit([&] { ran = true; }));
  EXPECT_TRUE(test::eventually([&] { return ran.load(); }));
  EXPECT_LE(executor.threads(), 1u);
}

// A job whose thread cannot be started is refused and never runs, however long the executor goes
// on; a job an idle thread can take is unaffected.
TEST(OutsideCallExecutor, AJobWhoseThreadCannotStartIsRefusedNotQueued) {
  std::atomic<bool> fail{false};
  OutsideCallExecutor executor(4, {}, [&](std::function<void()> body) {
    if (fail) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  });
  Gate gate;
  ASSERT_TRUE(executor.submit([&] { gate.job(); }));
  ASSERT_TRUE(gate.wait_running(1));
  fail = true;
  std::atomic<int> refused_ran{0};
  EXPECT_FALSE(executor.submit([&] { ++refused_ran; }));      // the one thread is busy
  EXPECT_FALSE(executor.try_submit([&] { ++refused_ran; }));
  EXPECT_EQ(executor.refusal().status(), 503);
  EXPECT_EQ(executor.refusal().detail(), kNoThreadForWork);
  gate.release();
  ASSERT_TRUE(gate.wait_done(1));
  std::atomic<bool> ran{false};
  EXPECT_TRUE(test::eventually([&] { return executor.submit([&] { ran = true; }); }));  // the idle thread
  EXPECT_TRUE(test::eventually([&] { return ran.load(); }));
  executor.stop();
  EXPECT_EQ(refused_ran.load(), 0);
  EXPECT_EQ(executor.refusal().detail(), kStopping);
}

// What a job's captures give back when they go (a batch slot's place) can be taken at once by a
// job that then finds that thread free: at the ceiling it is never refused for want of a thread.
TEST(OutsideCallExecutor, AJobsThreadIsFreeAgainBeforeItsCapturesGo) {
  OutsideCallExecutor executor(1);
  struct OnRelease {
    std::function<void()> then;
    ~OnRelease() { then(); }
  };
  std::atomic<int> next_taken{-1};
  std::atomic<bool> next_ran{false};
  auto place = std::make_shared<OnRelease>();
  place->then = [&] { next_taken = executor.try_submit([&] { next_ran = true; }) ? 1 : 0; };
  ASSERT_TRUE(executor.submit([place = std::move(place)] {}));
  ASSERT_TRUE(test::eventually([&] { return next_taken.load() != -1; }));
  EXPECT_EQ(next_taken.load(), 1);
  EXPECT_TRUE(test::eventually([&] { return next_ran.load(); }));
  EXPECT_EQ(executor.threads(), 1u);
}

}  // namespace
}  // namespace morvat::http
