#pragma once
// Random identifiers (OpenSSL's generator).
#include <cstddef>
#include <string>
#include <string_view>

namespace morvat::ids {

std::string random_bytes(std::size_t n);
std::string random_hex(std::size_t bytes = 16);     // lower-case hex of n random bytes
std::string uuid4();                                // "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"
std::string uuid4_hex();                            // the same 32 digits without hyphens
// prefix + the first `digits` (at most 32) hex digits of a fresh uuid4 ("lib_3f2a9c0d1e4b").
std::string prefixed(std::string_view prefix, std::size_t digits = 12);

}  // namespace morvat::ids
