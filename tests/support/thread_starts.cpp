// pthread_create for tests: defined in the executable (or a preloaded module), it comes before the
// C library's (and a sanitizer's) and hands every start it lets through to the next one. Only the
// C library and dlsym are used, so the module needs no test framework.
#include "thread_starts.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<int> g_starts{0};    // starts seen so far
std::atomic<int> g_refused{0};   // starts refused so far
// In-process control (FailingThreadStarts): starts still let through; negative: none refused.
std::atomic<int> g_let_through{-1};

// The environment's rule, read once.
struct EnvironmentRule {
  int nth = 0;            // 0: none
  bool from_then_on = false;
  const char* while_file = nullptr;
};

const EnvironmentRule& environment_rule() {
  static const EnvironmentRule rule = [] {
    EnvironmentRule r;
    if (const char* n = std::getenv("MORVAT_FAIL_THREAD_START")) r.nth = std::atoi(n);
    if (const char* mode = std::getenv("MORVAT_FAIL_THREAD_MODE")) r.from_then_on = std::strcmp(mode, "on") == 0;
    if (const char* file = std::getenv("MORVAT_FAIL_THREAD_WHILE"); file && *file) r.while_file = file;
    return r;
  }();
  return rule;
}

bool refuse(int nth) {
  for (int left = g_let_through.load(); left >= 0;) {
    if (left == 0) return true;
    if (g_let_through.compare_exchange_weak(left, left - 1)) break;
  }
  const EnvironmentRule& rule = environment_rule();
  if (rule.nth > 0 && (nth == rule.nth || (rule.from_then_on && nth > rule.nth))) return true;
  struct stat st;
  return rule.while_file && ::stat(rule.while_file, &st) == 0;
}

void say_refused(int nth) {
  char line[64];
  const int n = std::snprintf(line, sizeof line, "[thread-failures] start %d refused\n", nth);
  if (n > 0) (void)!::write(STDERR_FILENO, line, static_cast<std::size_t>(n));
}

// Preloaded, the module fails the starts of the program it was loaded into, not of the programs
// that program starts (Blender, ffmpeg, the Jimeng tool): it leaves their environment before the
// program reads its own.
__attribute__((constructor)) void keep_out_of_children() {
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload && std::strstr(preload, "morvat-thread-failures")) ::unsetenv("LD_PRELOAD");
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  static const Create next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  const int nth = g_starts.fetch_add(1) + 1;
  if (refuse(nth)) {
    g_refused.fetch_add(1);
    say_refused(nth);
    return EAGAIN;
  }
  if (!next) return ENOSYS;
  return next(thread, attr, start, arg);
}

namespace morvat::test {

FailingThreadStarts::FailingThreadStarts(int succeed_first) : refused_before_(g_refused.load()) {
  g_let_through.store(succeed_first < 0 ? 0 : succeed_first);
}

FailingThreadStarts::~FailingThreadStarts() { g_let_through.store(-1); }

int FailingThreadStarts::refused() const { return g_refused.load() - refused_before_; }

int thread_starts_so_far() { return g_starts.load(); }

}  // namespace morvat::test
