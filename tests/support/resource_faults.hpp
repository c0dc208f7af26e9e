#pragma once
// Calls that fail for want of resources, as they do at a descriptor limit or a user's or
// container's process limit. Linked into a test, this defines the C library's posix_spawn, pipe2,
// accept and accept4 in the executable, so every caller of the process goes through it; a call
// no rule refuses goes on to the real one.
//
//   test::FailingResourceCalls no_process({.call = test::ResourceCall::Spawn, .error = EAGAIN});
//   test::FailingResourceCalls no_pipe({.call = test::ResourceCall::Pipe, .error = EMFILE});
//   test::FailingResourceCalls no_accept({.call = test::ResourceCall::Accept, .error = EMFILE});
//
// While a rule lives every call of its kind fails with its errno (one rule per kind at a time).
#include <cerrno>

namespace morvat::test {

enum class ResourceCall {
  Spawn,   // posix_spawn: no process or memory for the child (EAGAIN, ENOMEM)
  Pipe,    // pipe2: no descriptor (EMFILE, ENFILE)
  Accept,  // accept, accept4: no descriptor for the connection (EMFILE, ENFILE)
};

struct ResourceFault {
  ResourceCall call = ResourceCall::Spawn;
  int error = EAGAIN;
};

class FailingResourceCalls {
 public:
  explicit FailingResourceCalls(ResourceFault fault);
  ~FailingResourceCalls();
  FailingResourceCalls(const FailingResourceCalls&) = delete;
  FailingResourceCalls& operator=(const FailingResourceCalls&) = delete;

  // Calls this rule made fail so far.
  int failed() const;

 private:
  ResourceCall call_;
};

}  // namespace morvat::test
