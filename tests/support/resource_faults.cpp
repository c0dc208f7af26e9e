// The C library's resource calls for tests: defined in the executable, they come before the C
// library's (and a sanitizer's) and hand every call no rule refuses to the next definition.
#include "resource_faults.hpp"

#include <dlfcn.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace {

using morvat::test::ResourceCall;

constexpr int kKinds = 3;
std::atomic<int> g_error[kKinds];   // 0: the kind goes through
std::atomic<int> g_failed[kKinds];

int index_of(ResourceCall call) { return static_cast<int>(call); }

// The errno a call of this kind fails with now, else 0.
int refusal(ResourceCall call) {
  const int error = g_error[index_of(call)].load();
  if (error != 0) g_failed[index_of(call)].fetch_add(1);
  return error;
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

namespace morvat::test {

FailingResourceCalls::FailingResourceCalls(ResourceFault fault) : call_(fault.call) {
  int none = 0;
  if (!g_error[index_of(call_)].compare_exchange_strong(none, fault.error)) {
    throw std::logic_error("one failing rule per kind of call at a time");
  }
  g_failed[index_of(call_)].store(0);
}

FailingResourceCalls::~FailingResourceCalls() { g_error[index_of(call_)].store(0); }

int FailingResourceCalls::failed() const { return g_failed[index_of(call_)].load(); }

}  // namespace morvat::test

extern "C" {

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  static const auto real = next<int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                                        const posix_spawnattr_t*, char* const[], char* const[])>("posix_spawn");
  if (const int error = refusal(ResourceCall::Spawn)) return error;  // posix_spawn answers its errno
  return real(pid, path, actions, attr, argv, envp);
}

int pipe2(int fds[2], int flags) {
  static const auto real = next<int (*)(int*, int)>("pipe2");
  if (const int error = refusal(ResourceCall::Pipe)) {
    errno = error;
    return -1;
  }
  return real(fds, flags);
}

int accept(int fd, sockaddr* address, socklen_t* length) {
  static const auto real = next<int (*)(int, sockaddr*, socklen_t*)>("accept");
  if (const int error = refusal(ResourceCall::Accept)) {
    errno = error;
    return -1;
  }
  return real(fd, address, length);
}

// The server takes its connections with accept4 (the same rule).
int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  static const auto real = next<int (*)(int, sockaddr*, socklen_t*, int)>("accept4");
  if (const int error = refusal(ResourceCall::Accept)) {
    errno = error;
    return -1;
  }
  return real(fd, address, length, flags);
}

}  // extern "C"
