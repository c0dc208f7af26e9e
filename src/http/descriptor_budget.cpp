// The connection bound the process's descriptors allow (the rule is in server.hpp).
#include <algorithm>
#include <string>

#include "http/server.hpp"

namespace morvat::http {

// Limits that already fit come back unchanged; otherwise only the connection count and the two
// bounds that depend on it shrink.
ServerLimits fit_to_descriptors(ServerLimits wanted, std::uint64_t descriptors) {
  if (descriptors < kFewestDescriptors) {
    throw DescriptorShortage("可用的文件描述符不足：本程序至少需要 " + std::to_string(kFewestDescriptors) +
                             " 个，当前上限为 " + std::to_string(descriptors) + " 个（可用 ulimit -n 提高）");
  }
  // Division rounds down, so a remainder too small for one whole connection is not counted.
  const std::uint64_t room = (descriptors - kDescriptorReserve) / kDescriptorsPerConnection;
  if (room >= wanted.max_connections) return wanted;
  ServerLimits fitted = wanted;
  fitted.max_connections = static_cast<std::size_t>(room);
  // With room for 100 connections and a wanted reserve of 64, the reserve becomes 50.
  fitted.loopback_reserve = std::min(wanted.loopback_reserve, fitted.max_connections / 2);
  fitted.max_per_peer = std::min(wanted.max_per_peer, fitted.max_connections - fitted.loopback_reserve);
  return fitted;
}

}  // namespace morvat::http
