/*
 * Reads and raises the soft RLIMIT_NOFILE limit, reporting an unlimited value as the system's
 * ceiling so that callers get a finite number.
 */
#include "platform/descriptors.hpp"

#include <sys/resource.h>

#include <fstream>

namespace morvat::platform {

namespace {

// The most one process may have open (a hard limit may not pass it).
std::uint64_t system_ceiling() noexcept {
  std::uint64_t n = 0;
  try {
    std::ifstream in("/proc/sys/fs/nr_open");
    if (!(in >> n)) n = 0;
  } catch (...) {
    n = 0;
  }
  // 1048576 stands in when the ceiling cannot be read or parsed, or reads as 0.
  return n > 0 ? n : std::uint64_t{1} << 20;
}

std::uint64_t value_of(rlim_t v) noexcept {
  return v == RLIM_INFINITY ? system_ceiling() : static_cast<std::uint64_t>(v);
}

}  // namespace

DescriptorLimit raise_descriptor_limit() noexcept {
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return {};
  // The soft value starts as the old one and changes only once setrlimit succeeds, so a failed
  // raise still reports the limit in force.
  DescriptorLimit out{value_of(now.rlim_cur), value_of(now.rlim_cur), value_of(now.rlim_max)};
  if (now.rlim_cur == now.rlim_max) return out;
  rlimit raised = now;
  raised.rlim_cur = now.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(system_ceiling()) : now.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) out.soft = value_of(raised.rlim_cur);
  return out;
}

std::uint64_t descriptor_limit() noexcept {
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return 0;
  return value_of(now.rlim_cur);
}

}  // namespace morvat::platform
