#pragma once
// What a RunningHub image or video run uses besides the context: the clock its waits read and
// pass (tests pass a fake one, so the 1800 s deadlines run in milliseconds), the signal that ends
// a wait at once when the program stops, and the random source of fields marked random.
#include "providers/image_tasks.hpp"
#include "runninghub/context.hpp"
#include "runninghub/seeds.hpp"

namespace morvat::runninghub {

struct RunServices {
  providers::WaitClock clock;
  const providers::CancelSignal* cancel = nullptr;
  RandomSource* random = nullptr;

  // Waits `seconds` on the clock; a cancelled signal ends the run (providers::ImageTaskCancelled).
  void pause(double seconds) const {
    if (cancel != nullptr && cancel->cancelled()) throw providers::ImageTaskCancelled();
    clock.sleep(seconds);
    if (cancel != nullptr && cancel->cancelled()) throw providers::ImageTaskCancelled();
  }
};

}  // namespace morvat::runninghub
