#include "core/ids.hpp"

#include <stdexcept>

#include <openssl/rand.h>

#include "core/crypto.hpp"

namespace morvat::ids {

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("random generator failed");
  }
  return out;
}

std::string random_hex(std::size_t bytes) { return crypto::to_hex(random_bytes(bytes)); }

std::string uuid4_hex() {
  std::string b = random_bytes(16);
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);  // RFC 4122 variant
  return crypto::to_hex(b);
}

std::string uuid4() {
  std::string h = uuid4_hex();
  return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) + '-' +
         h.substr(20);
}

std::string prefixed(std::string_view prefix, std::size_t digits) {
  // A uuid4 has 32 digits; more are not asked for, so longer requests get the whole uuid.
  return std::string(prefix) + uuid4_hex().substr(0, digits);
}

}  // namespace morvat::ids
