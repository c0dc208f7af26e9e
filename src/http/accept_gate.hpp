#pragma once
// Whether the server's accept waits for a connection slot. The I/O thread pauses it when every
// slot is in use; a slot given back, on whatever thread, resumes it. The two may cross: a slot
// that goes back between the full check and the pause finds no pause to take back. So the check
// is made again after the pause is marked, and a slot that came free meanwhile takes the pause
// back there. Either way exactly one side goes on: the I/O thread at once, or the give-back by
// waking it.
//
//   if (gate.pause_when_full([&] { return slots.used() >= ceiling; })) return;  // I/O thread
//   ...
//   if (gate.resume()) post(accept_next);  // after a slot was given back, any thread
#include <atomic>

namespace morvat::http {

class AcceptGate {
 public:
  // I/O thread, before an accept. True: wait for the wake-up resume() gives. False: accept now.
  // `full` must see a slot given back before the give-back calls resume() (a count read under
  // the lock the give-back takes does).
  template <class Full>
  bool pause_when_full(Full&& full) {
    if (!full()) return false;
    paused_.store(true);
    // A give-back from here on finds the pause, or this check finds its slot free.
    if (full()) return true;
    // A slot came free. Taking the pause back, the accept goes on here; when a resume() took it
    // first, its wake-up does.
    return !paused_.exchange(false);
  }

  // After a slot was given back, any thread. True when it took a pause: the caller wakes the
  // accept then (on the I/O thread).
  bool resume() { return paused_.exchange(false); }
  // Waiting for a give-back (its wake-up is still to come).
  bool paused() const { return paused_.load(); }

 private:
  std::atomic<bool> paused_{false};
};

}  // namespace morvat::http
