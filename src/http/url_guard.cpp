#include "http/url_guard.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <idn2.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "core/text.hpp"
#include "http/upstream_failure.hpp"
#include "platform/net.hpp"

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

// An IPv6 address that stands for an IPv4 one (platform::ipv4_carried_by) is that IPv4 address.
Address from_v6(const in6_addr& a) {
  Address out{};
  std::memcpy(out.data(), &a, 16);
  if (const auto v4 = platform::ipv4_carried_by(out)) {
    out = Address{};
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, v4->data(), 4);
  }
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

// One part of an IPv4 address as inet_aton reads it (0x.. hex, 0.. octal, else decimal) or, for
// `decimal_only`, as readers that drop leading zeros do. Nullopt for no number.
std::optional<std::uint64_t> ipv4_part(std::string_view part, bool decimal_only) {
  unsigned base = 10;
  if (!decimal_only && part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);  // "0x" alone is 0, as inet_aton and URL parsers take it
  } else if (!decimal_only && part.size() >= 2 && part[0] == '0') {
    base = 8;
  } else if (part.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    if (value > 0xffffffffULL) return std::nullopt;
  }
  return value;
}

// `name` as an IPv4 address of one to four parts, the last filling the bytes left ("169.254.43518",
// "2852039166"), read as inet_aton reads each part or as decimal with leading zeros dropped.
std::optional<Address> ipv4_reading(std::string_view name, bool decimal_only) {
  std::uint64_t parts[4] = {};
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const std::size_t dot = name.find('.', start);
    if (count == 4) return std::nullopt;
    const auto part = ipv4_part(name.substr(start, dot == std::string_view::npos ? dot : dot - start), decimal_only);
    if (!part) return std::nullopt;
    parts[count++] = *part;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::uint64_t value = 0;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 0xff) return std::nullopt;
    value |= parts[i] << (8 * (3 - i));
  }
  const unsigned last_bits = 8 * (5 - static_cast<unsigned>(count));
  if (last_bits < 64 && parts[count - 1] >> last_bits != 0) return std::nullopt;
  value |= parts[count - 1];
  in_addr a{};
  a.s_addr = htonl(static_cast<std::uint32_t>(value));
  return from_v4(a);
}

// The address an IPv6 literal writes, a zone id ("fe80::1%lo") allowed; nullopt for none.
std::optional<Address> ipv6_reading(const std::string& text) {
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, freeaddrinfo);
  Address a{};
  if (!from_sockaddr(found->ai_addr, a)) return std::nullopt;
  return a;
}

// A non-ASCII name in the ASCII form libcurl and the resolver send (IDNA with the Unicode mapping:
// full-width letters and digits, "。" as a dot), or as written when it has none.
std::string ascii_name(const std::string& host) {
  if (std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return host;
  char* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(host.c_str()), reinterpret_cast<std::uint8_t**>(&out),
                          IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) {
    rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(host.c_str()), reinterpret_cast<std::uint8_t**>(&out),
                        IDN2_TRANSITIONAL);
  }
  if (rc != IDN2_OK || out == nullptr) return host;
  std::string ascii(out);
  idn2_free(out);
  return ascii;
}

// A URL's host as resolvers and proxies take it. Every path of the guard judges this, never the
// host as written, so that no spelling of an address or of "localhost" reads differently here.
struct JudgedHost {
  // The name to look up: ASCII, lower case, without its final dots, a zone id decoded.
  std::string name;
  // What an address-reading parser makes of it: inet_aton's reading and, for a name of digits,
  // the decimal one some proxies use ("0169.254.169.254"); IPv6 literals their one reading.
  std::vector<Address> readings;
  bool literal = false;    // the system reads it as an address (no lookup)
  bool unusable = false;   // an IPv6 literal that no parser reads
  bool localhost = false;  // "localhost" or a name below it
};

JudgedHost judge_host(const Url& url) {
  JudgedHost out;
  if (url.ipv6_literal) {
    out.name = url.host;
    if (const auto zone = out.name.find("%25"); zone != std::string::npos) out.name.erase(zone + 1, 2);
    if (const auto a = ipv6_reading(out.name)) {
      out.readings.push_back(*a);
      out.literal = true;
    } else {
      out.unusable = true;
    }
    return out;
  }
  out.name = text::ascii_lower(ascii_name(url.host));
  while (out.name.size() > 1 && out.name.back() == '.') out.name.pop_back();
  if (const auto a = ipv4_reading(out.name, false)) {
    out.readings.push_back(*a);
    out.literal = true;
  }
  if (const auto a = ipv4_reading(out.name, true); a && (out.readings.empty() || *a != out.readings.front())) {
    out.readings.push_back(*a);
  }
  out.localhost = out.name == "localhost" || out.name.ends_with(".localhost");
  return out;
}

// The host as a message names it: an outside text, quoted as one.
std::string shown_host(const Url& url) { return quote_outside(url.host, keys::Scrubber()); }

// The IPv4 addresses an IPv6 address carries for a translator or a tunnel to reach, as IPv4-mapped
// addresses: IPv4-compatible "::a.b.c.d", the NAT64 well-known prefix 64:ff9b::/96 and the
// local-use 64:ff9b:1::/48, read at every place a prefix of 48 to 96 bits puts it (bits 64-71 are
// skipped).
std::vector<Address> embedded_v4(const Address& a) {
  auto v4_at = [&](std::initializer_list<int> at) {
    Address out{};
    out[10] = 0xff;
    out[11] = 0xff;
    int i = 12;
    for (const int byte : at) out[i++] = a[byte];
    return out;
  };
  auto zero = [&](int from, int to) {
    return std::all_of(a.begin() + from, a.begin() + to, [](unsigned char c) { return c == 0; });
  };
  if (zero(0, 12)) return {v4_at({12, 13, 14, 15})};
  if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xff && a[3] == 0x9b) {
    if (zero(4, 12)) return {v4_at({12, 13, 14, 15})};
    if (a[4] == 0x00 && a[5] == 0x01) {
      return {v4_at({6, 7, 9, 10}), v4_at({7, 9, 10, 11}), v4_at({9, 10, 11, 12}), v4_at({12, 13, 14, 15})};
    }
  }
  return {};
}

// Why `a`, an address of `url`, is refused, or "" when it is not: the address itself or an IPv4
// address it carries. `own_port`: the URL names this server's port. The interfaces are read once,
// when first needed.
std::string refusal_of(const Address& a, const Url& url, bool own_port, std::optional<std::vector<Address>>& interfaces) {
  std::vector<Address> judged = embedded_v4(a);
  judged.insert(judged.begin(), a);
  for (const Address& one : judged) {
    if (is_link_local(one)) return "address not allowed (link-local): " + shown_host(url);
    if (own_port) {
      if (!interfaces) interfaces = interface_addresses();
      if (is_local(one, *interfaces)) return "address not allowed (this server): " + shown_host(url);
    }
  }
  return {};
}

// Why the host alone is refused, before any lookup, or "": an IPv6 literal no parser reads, any
// address some reader takes it for, and on this server's port the name localhost.
std::string refusal_of_host(const JudgedHost& host, const Url& url, bool own_port,
                            std::optional<std::vector<Address>>& interfaces) {
  if (host.unusable) return "not a usable http or https URL";
  for (const Address& a : host.readings) {
    if (std::string why = refusal_of(a, url, own_port, interfaces); !why.empty()) return why;
  }
  if (own_port && host.localhost) return "address not allowed (this server): " + shown_host(url);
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
    return blocked("scheme not allowed: " + quote_outside(url.scheme, keys::Scrubber()));
  }
  const int port = effective_port(url);
  const bool own_port = guard.server_port != 0 && port == guard.server_port;
  const JudgedHost host = judge_host(url);
  std::optional<std::vector<Address>> interfaces;
  if (std::string why = refusal_of_host(host, url, own_port, interfaces); !why.empty()) return blocked(std::move(why));
  const std::vector<std::string> found = resolve_host(host.name);

  GuardDecision decision;
  decision.outcome = GuardDecision::Outcome::Allowed;
  decision.port = port;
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
    d.message = "could not resolve host: " + shown_host(url);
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
    return blocked("scheme not allowed: " + quote_outside(url.scheme, keys::Scrubber()));
  }
  const int port = effective_port(url);
  const bool own_port = guard.server_port != 0 && port == guard.server_port;
  const JudgedHost host = judge_host(url);
  std::optional<std::vector<Address>> interfaces;
  if (std::string why = refusal_of_host(host, url, own_port, interfaces); !why.empty()) return blocked(std::move(why));
  if (own_port && !host.literal) {
    for (const std::string& text : resolve_host(host.name)) {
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
