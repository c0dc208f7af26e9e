#pragma once
// Thread starts that fail on purpose, as they do at a user's or a container's task limit. Every
// pthread_create of the process that links this (std::thread, std::async, a library's own
// threads such as libcurl's name resolver) answers EAGAIN while a FailingThreadStarts lives.
//
//   test::FailingThreadStarts no_threads;          // every start from here on fails
//   test::FailingThreadStarts after_two(2);        // two more succeed, then every one fails
//
// The same source, built as the preload module morvat-thread-failures.so, fails the starts of a
// whole program from its environment, for black-box runs of the executable:
//   MORVAT_FAIL_THREAD_START=N     the N-th start of the process fails (counting from 1)
//   MORVAT_FAIL_THREAD_MODE=once   only that one (default); "on": that one and every later one
//   MORVAT_FAIL_THREAD_WHILE=FILE  every start fails while FILE exists (a window opened and
//                                  closed from outside)
// Each refused start writes "[thread-failures] start N refused" to standard error. The module takes
// itself out of LD_PRELOAD as it loads, so the programs that program starts run unaffected.

namespace morvat::test {

class FailingThreadStarts {
 public:
  explicit FailingThreadStarts(int succeed_first = 0);
  ~FailingThreadStarts();
  FailingThreadStarts(const FailingThreadStarts&) = delete;
  FailingThreadStarts& operator=(const FailingThreadStarts&) = delete;

  // Starts refused since this began.
  int refused() const;

 private:
  int refused_before_;
};

// Starts that went through pthread_create in this process so far (refused ones included).
int thread_starts_so_far();

}  // namespace morvat::test
