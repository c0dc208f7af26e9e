/*
 * Builds one line about the exception being handled in a fixed stack buffer and writes it straight
 * to standard error.
 */
#include "core/last_resort.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

namespace morvat::last_resort {

namespace {

struct Line {
  char text[512];
  std::size_t size = 0;

  void add(std::string_view part) noexcept {
    // One byte stays reserved for the newline report() adds: at most 511 bytes of text are kept
    // and the rest is cut off.
    const std::size_t n = std::min(part.size(), sizeof text - 1 - size);
    std::memcpy(text + size, part.data(), n);
    size += n;
  }
};

// What the exception being handled says; nothing is built to find out.
std::string_view what_of_current() noexcept {
  try {
    // Rethrowing with no exception in flight would call std::terminate, so report() checks
    // std::current_exception() first.
    throw;
  } catch (const std::bad_alloc&) {
    return "std::bad_alloc (out of memory)";
  } catch (const std::exception& e) {
    const char* what = e.what();
    return what != nullptr ? std::string_view(what) : std::string_view("std::exception");
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void report(std::string_view where) noexcept {
  Line line;
  line.add(where);
  line.add(": ");
  if (std::current_exception() == nullptr)
    line.add("no exception");
  else
    line.add(what_of_current());
  line.text[line.size++] = '\n';
  for (std::size_t sent = 0; sent < line.size;) {
    // write may take only part of the line, so the loop continues from what was sent.
    const ssize_t n = ::write(STDERR_FILENO, line.text + sent, line.size - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
}

void pause_a_moment() noexcept {
  // 5 ms; persist() with its default 200 tries pauses 199 times, about a second.
  const timespec pause{0, 5'000'000};
  ::nanosleep(&pause, nullptr);
}

}  // namespace morvat::last_resort
