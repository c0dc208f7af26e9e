#pragma once
// The checks every request passes (the server listens on all interfaces with no login):
// Host allow-list against DNS rebinding, same-origin rules, loopback-only peers.
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"

namespace morvat::http::security {

// The origin of a URL: scheme "://" network location (user part and port as written),
// lower-cased; "" unless the scheme is http or https and there is a network location.
std::string origin_of(std::string_view url);

// The request's own origin: "http://" + Host header lower-cased; "" without a Host header.
std::string expected_origin(const Request& request);
// The origin named by the Origin header, else by the Referer header ("" when neither gives one).
// An Origin that names no http(s) origin ("null", "file://") comes back as sent, lower-cased: it
// is a browser page without a web origin, so it never matches this server's own.
std::string source_origin(const Request& request);

// True when the peer is this machine's loopback address itself: 127.0.0.1 or ::1, also written
// as ::ffff:127.0.0.1 or ::ffff:0:127.0.0.1 (platform::ipv4_of_literal). Other 127.x addresses
// are not accepted.
bool is_loopback_peer(std::string_view address);

// The host part of a Host header: port and IPv6 brackets removed, lower-cased, a final "."
// dropped ("[::1]:3000" -> "::1").
std::string host_name(std::string_view host_header);

// The names a Host header may carry.
class HostAllowList {
 public:
  // Loopback names and addresses and `extra`; with `include_machine`, also this machine's
  // interface addresses and host name (read once, here).
  explicit HostAllowList(std::vector<std::string> extra = {}, bool include_machine = true);
  // A missing or empty Host header passes here: the connection refuses it on HTTP/1.1 (400), and
  // an HTTP/1.0 request without one has no own origin, so every page counts as foreign.
  bool allows(std::string_view host_header) const;
  const std::vector<std::string>& names() const noexcept { return names_; }

 private:
  std::vector<std::string> names_;  // lower-cased
};

}  // namespace morvat::http::security
