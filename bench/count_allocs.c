/* Allocation counter for bench/load.sh allocs: preloaded into the bench server, it counts calls
 * to malloc, calloc, realloc and aligned allocations (operator new ends in malloc) and writes the
 * count to the file named by MORVAT_ALLOC_COUNT_FILE whenever the process gets SIGUSR2. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static atomic_ulong calls;
static void* (*real_malloc)(size_t);
static void* (*real_calloc)(size_t, size_t);
static void* (*real_realloc)(void*, size_t);
static int (*real_memalign)(void**, size_t, size_t);

/* dlsym itself may allocate: those first calls are served from a small static pool. */
static char pool[4096];
static size_t pool_used;

static void* from_pool(size_t n) {
  n = (n + 15) & ~(size_t)15;
  if (pool_used + n > sizeof pool) return NULL;
  void* p = pool + pool_used;
  pool_used += n;
  return p;
}

static void report(int sig) {
  (void)sig;
  const char* path = getenv("MORVAT_ALLOC_COUNT_FILE");
  if (!path) return;
  char text[32];
  int n = snprintf(text, sizeof text, "%lu\n", (unsigned long)atomic_load(&calls));
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    if (write(fd, text, (size_t)n) < 0) {}
    close(fd);
  }
}

__attribute__((constructor)) static void init(void) {
  real_malloc = dlsym(RTLD_NEXT, "malloc");
  real_calloc = dlsym(RTLD_NEXT, "calloc");
  real_realloc = dlsym(RTLD_NEXT, "realloc");
  real_memalign = dlsym(RTLD_NEXT, "posix_memalign");
  signal(SIGUSR2, report);
}

void* malloc(size_t n) {
  if (!real_malloc) return from_pool(n);
  atomic_fetch_add(&calls, 1);
  return real_malloc(n);
}

void* calloc(size_t a, size_t b) {
  if (!real_calloc) {
    void* p = from_pool(a * b);
    if (p) memset(p, 0, a * b);
    return p;
  }
  atomic_fetch_add(&calls, 1);
  return real_calloc(a, b);
}

void* realloc(void* p, size_t n) {
  atomic_fetch_add(&calls, 1);
  return real_realloc(p, n);
}

int posix_memalign(void** out, size_t align, size_t n) {
  atomic_fetch_add(&calls, 1);
  return real_memalign(out, align, n);
}

void free(void* p) {
  static void (*real_free)(void*);
  if (p >= (void*)pool && p < (void*)(pool + sizeof pool)) return;
  if (!real_free) real_free = dlsym(RTLD_NEXT, "free");
  real_free(p);
}
