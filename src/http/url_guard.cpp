#include "http/url_guard.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

namespace morvat::http {

namespace {

// Every address as 16 bytes: IPv4 in its IPv4-mapped form, so one set of rules covers both
// families and a mapped literal cannot slip past an IPv4-only test.
using Address = std::array<unsigned char, 16>;

Address from_v4(const in_addr& a) {
  Address out{};
  out[10] = 0xff;
  out[11] = 0xff;
  std::memcpy(out.data() + 12, &a, 4);
  return out;
}

Address from_v6(const in6_addr& a) {
  Address out{};
  std::memcpy(out.data(), &a, 16);
  return out;
}

bool from_sockaddr(const sockaddr* sa, Address& out) {
  if (sa == nullptr) return false;
  if (sa->sa_family == AF_INET) {
    out = from_v4(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    out = from_v6(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    return true;
  }
  return false;
}

bool from_numeric(const std::string& text, Address& out) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out = from_v4(v4);
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    out = from_v6(v6);
    return true;
  }
  return false;
}

bool is_mapped_v4(const Address& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

bool is_link_local(const Address& a) {
  if (is_mapped_v4(a)) return a[12] == 169 && a[13] == 254;
  return a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
}

bool is_loopback_or_unspecified(const Address& a) {
  if (is_mapped_v4(a)) {
    return a[12] == 127 || (a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0);
  }
  for (int i = 0; i < 15; ++i) {
    if (a[i] != 0) return false;
  }
  return a[15] == 0 || a[15] == 1;  // "::" or "::1"
}

std::vector<Address> interface_addresses() {
  std::vector<Address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, freeifaddrs);
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    Address a{};
    if (from_sockaddr(it->ifa_addr, a)) out.push_back(a);
  }
  return out;
}

bool is_local(const Address& a, const std::vector<Address>& interfaces) {
  if (is_loopback_or_unspecified(a)) return true;
  for (const Address& own : interfaces) {
    if (own == a) return true;
  }
  return false;
}

std::string numeric_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

GuardDecision blocked(std::string message) {
  GuardDecision d;
  d.outcome = GuardDecision::Outcome::Blocked;
  d.message = std::move(message);
  return d;
}

// The host as the resolver takes it: a zone id ("fe80::1%25eth0") in its decoded form.
std::string lookup_host(const Url& url) {
  std::string host = url.host;
  if (url.ipv6_literal) {
    if (const auto zone = host.find("%25"); zone != std::string::npos) host.erase(zone + 1, 2);
  }
  return host;
}

// The address `host` writes, in any form the system's parser reads as one (also "2130706433" or
// "0x7f.1", which proxies may read the same way), without a lookup; nullopt for a name.
std::optional<Address> numeric_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, freeaddrinfo);
  Address a{};
  if (!from_sockaddr(found->ai_addr, a)) return std::nullopt;
  return a;
}

// Why `a`, an address of `url`, is refused, or "" when it is not. `own_port`: the URL names this
// server's port. The interfaces are read once, when first needed.
std::string refusal_of(const Address& a, const Url& url, bool own_port, std::optional<std::vector<Address>>& interfaces) {
  if (is_link_local(a)) return "address not allowed (link-local): " + url.host;
  if (own_port) {
    if (!interfaces) interfaces = interface_addresses();
    if (is_local(a, *interfaces)) return "address not allowed (this server): " + url.host;
  }
  return {};
}

}  // namespace

GuardDecision check_url(const UrlGuard& guard, std::string_view url) {
  const auto parsed = parse_url(url);
  if (!parsed) return blocked("not a usable http or https URL");
  return check_url(guard, *parsed);
}

GuardDecision check_url(const UrlGuard& guard, const Url& url) {
  if (url.scheme != "http" && url.scheme != "https") {
    return blocked("scheme not allowed: " + url.scheme);
  }
  const int port = effective_port(url);
  const bool own_port = guard.server_port != 0 && port == guard.server_port;
  const std::vector<std::string> found = resolve_host(lookup_host(url));

  GuardDecision decision;
  decision.outcome = GuardDecision::Outcome::Allowed;
  decision.port = port;
  std::optional<std::vector<Address>> interfaces;
  for (const std::string& text : found) {
    Address a{};
    if (!from_numeric(text, a)) continue;
    // Refused when any address is bad: a name that also points inward is not worth trusting.
    if (std::string why = refusal_of(a, url, own_port, interfaces); !why.empty()) return blocked(std::move(why));
    decision.addresses.push_back(text);
  }
  if (decision.addresses.empty()) {
    GuardDecision d;
    d.outcome = GuardDecision::Outcome::Unresolved;
    d.message = "could not resolve host: " + url.host;
    return d;
  }
  return decision;
}

GuardDecision check_proxied_url(const UrlGuard& guard, std::string_view url) {
  const auto parsed = parse_url(url);
  if (!parsed) return blocked("not a usable http or https URL");
  return check_proxied_url(guard, *parsed);
}

GuardDecision check_proxied_url(const UrlGuard& guard, const Url& url) {
  if (url.scheme != "http" && url.scheme != "https") {
    return blocked("scheme not allowed: " + url.scheme);
  }
  const int port = effective_port(url);
  const bool own_port = guard.server_port != 0 && port == guard.server_port;
  const std::string host = lookup_host(url);
  std::optional<std::vector<Address>> interfaces;
  if (const std::optional<Address> literal = numeric_host(host)) {
    if (std::string why = refusal_of(*literal, url, own_port, interfaces); !why.empty()) return blocked(std::move(why));
  } else if (url.ipv6_literal) {
    return blocked("not a usable http or https URL");
  } else if (own_port) {
    if (host == "localhost" || host.ends_with(".localhost")) return blocked("address not allowed (this server): " + url.host);
    for (const std::string& text : resolve_host(host)) {
      Address a{};
      if (!from_numeric(text, a)) continue;
      if (std::string why = refusal_of(a, url, own_port, interfaces); !why.empty()) return blocked(std::move(why));
    }
  }
  GuardDecision decision;
  decision.outcome = GuardDecision::Outcome::Allowed;
  decision.port = port;
  return decision;
}

std::vector<std::string> resolve_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_IDN;  // non-ASCII host names, the way curl sends them
  addrinfo* found = nullptr;
  std::vector<std::string> out;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return out;
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, freeaddrinfo);
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addr == nullptr || (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)) continue;
    std::string text = numeric_text(ai->ai_addr);
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

}  // namespace morvat::http
