// The allocation-failure module (allocation_failures.hpp). Only the C library and dlsym are used
// here, and nothing allocates: a failure window is the state of a file, looked at with system
// calls.
#include "allocation_failures.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

using New = void* (*)(std::size_t);
using NewAligned = void* (*)(std::size_t, std::align_val_t);

struct Next {
  New op_new = nullptr;
  New op_new_array = nullptr;
  NewAligned op_new_aligned = nullptr;
  NewAligned op_new_array_aligned = nullptr;
};

Next g_next;
std::atomic<bool> g_resolved{false};
// Set while the look-up runs (in the module's constructor or the first allocation, before any
// other thread exists): dlsym may allocate.
std::atomic<bool> g_resolving{false};

template <class T>
T next_of(const char* name) {
  return reinterpret_cast<T>(::dlsym(RTLD_NEXT, name));
}

void resolve() {
  if (g_resolved.load(std::memory_order_acquire)) return;
  g_resolving.store(true);
  Next next;
  next.op_new = next_of<New>("_Znwm");
  next.op_new_array = next_of<New>("_Znam");
  next.op_new_aligned = next_of<NewAligned>("_ZnwmSt11align_val_t");
  next.op_new_array_aligned = next_of<NewAligned>("_ZnamSt11align_val_t");
  g_next = next;
  g_resolved.store(true, std::memory_order_release);
  g_resolving.store(false);
}

// ---- the failure window -----------------------------------------------------------------------

constexpr long long kLookEveryNs = 3'000'000;

std::atomic<long long> g_looked_at{-kLookEveryNs};
std::atomic<long> g_every{0};  // 0: disarmed
std::atomic<std::uint64_t> g_calls{0};
std::atomic<unsigned long> g_failed{0};

long long now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

long number_in(const char* text, std::size_t n) {
  long value = 0;
  bool any = false;
  for (std::size_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    any = true;
  }
  return any ? value : -1;
}

const char* env_text(const char* name) {
  // getenv allocates nothing; read before main, its value stays.
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

void say(const char* text, unsigned long number) {
  char line[96];
  const int n = std::snprintf(line, sizeof line, "[allocation-failures] %s %lu\n", text, number);
  if (n > 0) (void)!::write(STDERR_FILENO, line, static_cast<std::size_t>(n));
}

// The environment's rule, read by the module's constructor (a sanitizer's start allocates before
// the environment can be read).
std::atomic<const char*> g_file{nullptr};
long g_every_default = -1;

void look_at_the_file() {
  const char* const file = g_file.load(std::memory_order_relaxed);
  if (file == nullptr) return;
  const long long now = now_ns();
  long long last = g_looked_at.load(std::memory_order_relaxed);
  if (now - last < kLookEveryNs || !g_looked_at.compare_exchange_strong(last, now)) return;
  long every = 0;
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char text[32];
    const ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    every = n > 0 ? number_in(text, static_cast<std::size_t>(n)) : -1;
    if (every < 0) every = g_every_default;
    if (every < 1) every = 0;
  }
  const long before = g_every.exchange(every);
  if (before == every) return;
  if (every > 0) say(before > 0 ? "rate now 1 in" : "armed 1 in", static_cast<unsigned long>(every));
  else say("disarmed after failures:", g_failed.load());
}

bool fail_now() {
  if (g_resolving.load(std::memory_order_relaxed)) return false;
  look_at_the_file();
  const long every = g_every.load(std::memory_order_relaxed);
  if (every <= 0) return false;
  // One call in `every` on average, spread by a hash of the call's number: a strict period would
  // fail the same step of a loop that makes a multiple of `every` allocations each time round.
  std::uint64_t x = g_calls.fetch_add(1, std::memory_order_relaxed) + 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  if (x % static_cast<std::uint64_t>(every) != 0) return false;
  g_failed.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Preloaded, the module fails the allocations of the program it was loaded into, not of the
// programs that program starts.
__attribute__((constructor)) void keep_out_of_children() {
  resolve();
  if (const char* every = env_text("MORVAT_FAIL_ALLOC_EVERY")) g_every_default = number_in(every, std::strlen(every));
  g_file.store(env_text("MORVAT_FAIL_ALLOC_WHILE"));
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload && std::strstr(preload, "morvat-allocation-failures")) ::unsetenv("LD_PRELOAD");
}

}  // namespace

// The global operators new, before a sanitizer's own or the C++ library's (which call malloc).
// The deletes are left to the allocator that made the block.
void* operator new(std::size_t n) {
  resolve();
  if (fail_now()) throw std::bad_alloc();
  return g_next.op_new(n);
}

void* operator new[](std::size_t n) {
  resolve();
  if (fail_now()) throw std::bad_alloc();
  return g_next.op_new_array(n);
}

void* operator new(std::size_t n, std::align_val_t alignment) {
  resolve();
  if (fail_now()) throw std::bad_alloc();
  return g_next.op_new_aligned(n, alignment);
}

void* operator new[](std::size_t n, std::align_val_t alignment) {
  resolve();
  if (fail_now()) throw std::bad_alloc();
  return g_next.op_new_array_aligned(n, alignment);
}

void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (...) {
    return nullptr;
  }
}

void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new[](n);
  } catch (...) {
    return nullptr;
  }
}
