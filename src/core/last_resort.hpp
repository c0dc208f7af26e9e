#pragma once
// The last line of every thread and callback: a failure nothing else handled (a shortage of
// memory, std::bad_alloc, among them) is written to standard error and ends only the step it
// escaped from, never the process (an exception leaving a thread's entry, a destructor or a
// noexcept function calls std::terminate). Nothing here allocates, so it works while memory is
// short: the line is put together in a buffer on the stack and written with write(2).
//
//   std::thread([body] { last_resort::run("morvat-signals", body); });
//   try { ... } catch (...) { last_resort::report("[http] accepting"); }
#include <string_view>

namespace morvat::last_resort {

// Inside a catch block: "<where>: <what the exception says>" on standard error.
void report(std::string_view where) noexcept;

// A few milliseconds' sleep between tries.
void pause_a_moment() noexcept;

// Runs `body`; what escapes it is reported under `where` and goes no further.
template <class Body>
void run(std::string_view where, Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    report(where);
  }
}

// Runs `step`; false (reported under `where`) when it threw.
template <class Step>
bool attempt(std::string_view where, Step&& step) noexcept {
  try {
    step();
    return true;
  } catch (...) {
    report(where);
    return false;
  }
}

// attempt(), asked again a few milliseconds apart while it throws (at most `tries` times): for the
// steps a stop takes whatever memory is left. False (reported once) when no try went through.
template <class Step>
bool persist(std::string_view where, Step&& step, int tries = 200) noexcept {
  for (int i = 1;; ++i) {
    try {
      step();
      return true;
    } catch (...) {
      if (i >= tries) {
        report(where);
        return false;
      }
    }
    pause_a_moment();
  }
}

}  // namespace morvat::last_resort
