#include "http/security.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "core/text.hpp"
#include "platform/net.hpp"

namespace morvat::http::security {

namespace {

// Strips spaces and control characters. The unsigned cast keeps bytes from 0x80 up, which a signed
// char would turn negative and trim.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

bool is_scheme_char(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool is_ipv4_loopback(std::string_view host) {
  const auto v4 = platform::ipv4_of_literal(host);
  return v4 && (*v4)[0] == 127;
}

}  // namespace

std::string origin_of(std::string_view url) {
  url = trim_ascii(url);
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (std::size_t i = 0; i < colon; ++i)
    if (!is_scheme_char(url[i], i == 0)) return {};
  std::string scheme = text::ascii_lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return {};
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return {};
  rest.remove_prefix(2);
  std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
  if (netloc.empty()) return {};
  return scheme + "://" + text::ascii_lower(netloc);
}

// Empty when there is no Host header. source_origin can be empty as well, so a caller comparing
// the two has to handle empty values separately.
std::string expected_origin(const Request& request) {
  const std::string* host = request.headers.find("host");
  if (!host || host->empty()) return {};
  return std::string(request.scheme()) + "://" + text::ascii_lower(*host);
}

std::string source_origin(const Request& request) {
  const std::string origin_header(trim_ascii(request.headers.get("origin")));
  if (!origin_header.empty()) {
    // A browser sends "null" (sandboxed frames, local files) or another scheme for pages that
    // have no web origin: such a page is never one of ours, whatever its Referer says.
    std::string origin = origin_of(origin_header);
    return origin.empty() ? text::ascii_lower(origin_header) : origin;
  }
  // Referer counts only when Origin is missing or blank.
  return origin_of(request.headers.get("referer"));
}

bool is_loopback_peer(std::string_view address) {
  if (address == "::1") return true;
  const auto v4 = platform::ipv4_of_literal(address);
  return v4 && *v4 == std::array<unsigned char, 4>{127, 0, 0, 1};
}

// Reduces a Host value to its bare name: "[::1]:8080" gives "::1" and "LocalHost.:80" gives
// "localhost". A port is cut only when there is exactly one colon, so an unbracketed IPv6 address
// stays whole.
std::string host_name(std::string_view host_header) {
  std::string_view h = trim_ascii(host_header);
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    h = close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1);
  } else if (std::count(h.begin(), h.end(), ':') == 1) {
    h = h.substr(0, h.find(':'));
  }
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  return text::ascii_lower(h);
}

HostAllowList::HostAllowList(std::vector<std::string> extra, bool include_machine) {
  names_ = {"localhost", "::1"};
  for (auto& name : extra) {
    std::string n = host_name(name);
    if (!n.empty()) names_.push_back(std::move(n));
  }
  if (!include_machine) return;
  std::array<char, 256> buf{};
  // One byte is held back so the zero-filled buffer stays terminated even if the name is cut
  // short.
  if (gethostname(buf.data(), buf.size() - 1) == 0 && buf[0] != '\0') {
    std::string name = text::ascii_lower(buf.data());
    names_.push_back(name);
    if (name.find('.') == std::string::npos) names_.push_back(name + ".local");
  }
  // Adds the addresses the interfaces have now; one assigned later is not picked up. A failed
  // lookup just adds none.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* it = list; it; it = it->ifa_next) {
      // An interface may have no address, and then this pointer is null.
      if (!it->ifa_addr) continue;
      char text_addr[INET6_ADDRSTRLEN] = {};
      if (it->ifa_addr->sa_family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, text_addr, sizeof text_addr))
          names_.emplace_back(text_addr);
      } else if (it->ifa_addr->sa_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(it->ifa_addr);
        if (inet_ntop(AF_INET6, &sin6->sin6_addr, text_addr, sizeof text_addr))
          names_.emplace_back(text::ascii_lower(text_addr));
      }
    }
    freeifaddrs(list);
  }
}

// A missing or blank header passes, but one with only a port, such as ":8080", is refused.
// Loopback addresses and names like "app.localhost" pass by rule, without being in the list.
bool HostAllowList::allows(std::string_view host_header) const {
  if (trim_ascii(host_header).empty()) return true;
  std::string name = host_name(host_header);
  if (name.empty()) return false;
  if (is_ipv4_loopback(name)) return true;
  if (name.ends_with(".localhost")) return true;
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

}  // namespace morvat::http::security
