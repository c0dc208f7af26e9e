#pragma once
// Memory that handling a large buffer (a request body, an outside service's answer) left free in
// the heap goes back to the system once the buffer and what was built from it are gone; without
// it the pages stay with the process, which then holds the peak of its largest exchange for good.
#include <cstddef>

namespace morvat::memory {

// Buffers from this size on are followed by a return of the heap's free pages.
inline constexpr std::size_t kReturnAfterBytes = std::size_t{4} << 20;

// Gives the heap's free pages back to the system (malloc_trim). Costs a walk of the heap, so it
// follows only large buffers.
void return_free_pages() noexcept;

// Returns the free pages when it goes, once it has seen a buffer of kReturnAfterBytes or more.
// Declared before what holds the large data, so that it goes after it.
class ReturnAfterLarge {
 public:
  ReturnAfterLarge() = default;
  ReturnAfterLarge(const ReturnAfterLarge&) = delete;
  ReturnAfterLarge& operator=(const ReturnAfterLarge&) = delete;
  ~ReturnAfterLarge() {
    if (large_) return_free_pages();
  }
  void saw(std::size_t bytes) noexcept { large_ = large_ || bytes >= kReturnAfterBytes; }

 private:
  bool large_ = false;
};

}  // namespace morvat::memory
