#include "http/accept_gate.hpp"

#include <gtest/gtest.h>

namespace morvat::http {
namespace {

TEST(AcceptGate, PausesOnlyWhenFullAndOneResumeWakesItOnce) {
  const struct {
    bool full;
    bool paused;
    int wakeups;  // of three resumes
  } cases[] = {
      {true, true, 1},
      {false, false, 0},
  };
  for (const auto& c : cases) {
    AcceptGate gate;
    // Rounds: after a wake-up the gate pauses again.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(gate.pause_when_full([&] { return c.full; }), c.paused) << c.full << " round " << round;
      int wakeups = 0;
      for (int i = 0; i < 3; ++i) wakeups += gate.resume();
      EXPECT_EQ(wakeups, c.wakeups) << c.full << " round " << round;
    }
  }
}

// One slot goes back while the accept decides whether to pause, at each point a full check can
// cross it; the decision and the give-back then agree: the accept goes on exactly once, at once
// or woken. A give-back that did not come during the decision comes right after it.
TEST(AcceptGate, ASlotGivenBackWhileTheAcceptPausesIsNeverMissed) {
  const struct {
    const char* when;
    int at_check;        // during which full check the slot goes back (0: after the decision)
    bool before_read;    // within that check: before or after the count is read
  } cases[] = {
      {"between the check and the pause", 1, false},
      {"before the second check reads", 2, true},
      {"after the second check reads", 2, false},
      {"after the decision", 0, false},
  };
  for (const auto& c : cases) {
    AcceptGate gate;
    bool slot_free = false;
    bool given_back = false;
    int wakeups = 0;
    auto give_back = [&] {
      slot_free = true;
      given_back = true;
      wakeups += gate.resume();
    };
    int checks = 0;
    const bool paused = gate.pause_when_full([&] {
      const bool here = ++checks == c.at_check;
      if (here && c.before_read) give_back();
      const bool full = !slot_free;
      if (here && !c.before_read) give_back();
      return full;
    });
    if (!given_back) give_back();
    const int went_on = (paused ? 0 : 1) + wakeups;
    EXPECT_EQ(went_on, 1) << c.when << ": paused " << paused << ", wake-ups " << wakeups;
  }
}

}  // namespace
}  // namespace morvat::http
