#pragma once
// Large buffers written once from start to end (request bodies, long JSON strings and the JSON
// parser's buffers for them). Fresh memory is zero-filled page by page on first touch; asking for
// huge pages turns some ten thousand faults per 40 MB into twenty.
#include <cstddef>

namespace morvat::memory {

// Smaller buffers are left alone (most of them are reused from the heap anyway).
inline constexpr std::size_t kHugePagesFrom = std::size_t{4} << 20;

// Advises huge pages for the whole pages inside [data, data + size) when size reaches
// kHugePagesFrom. Only a hint: nothing changes where the kernel does not offer them.
void advise_huge_pages(const void* data, std::size_t size) noexcept;

}  // namespace morvat::memory
