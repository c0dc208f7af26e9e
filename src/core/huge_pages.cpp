/*
 * Rounds a large buffer inward to page boundaries and hints the kernel about that range, ignoring
 * the result so that a refusal costs the caller nothing.
 */
#include "core/huge_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace morvat::memory {

void advise_huge_pages(const void* data, std::size_t size) noexcept {
  if (data == nullptr || size < kHugePagesFrom) return;
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // madvise needs a page-aligned start; rounding up here and down below leaves neighbouring data
  // out. With 4096-byte pages, 4100 becomes 8192.
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t end = (start + size) & ~(page - 1);
  if (end <= first) return;
  ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace morvat::memory
