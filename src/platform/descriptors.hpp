#pragma once
// The process's limit of open descriptors (RLIMIT_NOFILE): every connection, file, pipe and
// outside call takes one while it is open.
#include <cstdint>

namespace morvat::platform {

struct DescriptorLimit {
  std::uint64_t soft_before = 0;  // the soft limit the process was started with
  std::uint64_t soft = 0;         // the soft limit now: what the process may open
  std::uint64_t hard = 0;
};

// Raises the soft limit to the hard one, as long-running servers do: the usual soft limit of 1024
// is kept low for programs that still use select(), which this one does not. A hard limit of
// "unlimited" stands for the system's ceiling of one process (fs.nr_open). Never fails: a limit
// that cannot be raised stays as it was. Children inherit the raised limit.
DescriptorLimit raise_descriptor_limit() noexcept;

// The soft limit now.
std::uint64_t descriptor_limit() noexcept;

}  // namespace morvat::platform
