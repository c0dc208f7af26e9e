/*
 * Trims the heap with a pad of 0, keeping minimal spare room.
 */
#include "core/memory_return.hpp"

#include <malloc.h>

namespace morvat::memory {

void return_free_pages() noexcept { ::malloc_trim(0); }

}  // namespace morvat::memory
