#pragma once
// Allocations that fail on purpose, for black-box runs of the whole program: the preload module
// morvat-allocation-failures.so (built from allocation_failures.cpp, never linked into a test)
// stands before the program's operators new (a sanitizer's, or the C++ library's) and fails
// about one call in N (picked by a hash of the call's number, so no loop fails the same step each
// time round): std::bad_alloc, or null from the nothrow forms, as a shortage of memory gives. The
// C library's malloc is left alone: a null from it inside the C library itself (a thread's start
// asks for its attributes) ends a sanitizer's runtime, which is no fault of the program. Armed
// while a file exists:
//   MORVAT_FAIL_ALLOC_WHILE=FILE   armed while FILE exists; N is the number the file holds
//                                  (written whole, then renamed into place), or
//   MORVAT_FAIL_ALLOC_EVERY=N      when the file holds none.
// The file is looked at every few milliseconds, not at each call, so a window opens and closes
// from outside within about that. Each failure counts; "[allocation-failures] armed 1 in N" and
// "[allocation-failures] disarmed after failures: K" go to standard error as the window opens and
// closes. Like the thread shim, the module takes itself out of LD_PRELOAD as it loads, so the
// programs the program starts run unaffected.
