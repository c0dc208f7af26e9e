#include "http/url_guard.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <memory>
#include <string>

namespace morvat::http {
namespace {

using Outcome = GuardDecision::Outcome;

// One IPv4 address of this machine other than loopback, or "" when it has none.
std::string own_interface_address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, freeifaddrs);
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    if (std::string(buf).rfind("127.", 0) != 0) return buf;
  }
  return {};
}

// The same rules whether the hop goes straight to its host (the name looked up here) or through a
// proxy (which resolves it: only the URL itself is judged, and this server's port also by a lookup
// that finds it local). A name that resolves nowhere here is the proxy's to resolve.
TEST(UrlGuard, RefusesLinkLocalAndThisServersOwnPort) {
  const int own = 3000;
  const std::string p = std::to_string(own);
  const struct {
    std::string url;
    int server_port;
    Outcome expected;
    Outcome proxied;
  } cases[] = {
      {"http://169.254.1.1/", own, Outcome::Blocked, Outcome::Blocked},
      {"http://169.254.169.254/latest/meta-data/?x=1", own, Outcome::Blocked, Outcome::Blocked},
      {"http://2852039166/", own, Outcome::Blocked, Outcome::Blocked},  // 169.254.169.254 as one number
      {"https://[fe80::1]/", own, Outcome::Blocked, Outcome::Blocked},
      {"http://[fe80::1%25lo]/", own, Outcome::Blocked, Outcome::Blocked},
      {"http://[febf:ffff::1]:8080/", own, Outcome::Blocked, Outcome::Blocked},
      {"http://[::ffff:169.254.1.1]/", own, Outcome::Blocked, Outcome::Blocked},
      {"http://127.0.0.1:" + p + "/api", own, Outcome::Blocked, Outcome::Blocked},
      {"http://127.0.0.2:" + p + "/", own, Outcome::Blocked, Outcome::Blocked},
      {"http://localhost:" + p + "/", own, Outcome::Blocked, Outcome::Blocked},
      {"http://app.localhost:" + p + "/", own, Outcome::Unresolved, Outcome::Blocked},
      {"http://0.0.0.0:" + p + "/", own, Outcome::Blocked, Outcome::Blocked},
      {"http://[::]:" + p + "/", own, Outcome::Blocked, Outcome::Blocked},
      {"http://[::1]:" + p + "/", own, Outcome::Blocked, Outcome::Blocked},
      {"http://[::ffff:127.0.0.1]:" + p + "/", own, Outcome::Blocked, Outcome::Blocked},
      {"http://127.0.0.1/", 80, Outcome::Blocked, Outcome::Blocked},  // the default port is the port
      {"ftp://127.0.0.1/", own, Outcome::Blocked, Outcome::Blocked},
      {"file:///etc/passwd", own, Outcome::Blocked, Outcome::Blocked},
      {"not a url", own, Outcome::Blocked, Outcome::Blocked},
      // Other ports on this machine, and addresses next to the refused ranges, pass.
      {"http://127.0.0.1:" + std::to_string(own + 1) + "/", own, Outcome::Allowed, Outcome::Allowed},
      {"https://127.0.0.1/", own, Outcome::Allowed, Outcome::Allowed},
      {"http://169.253.255.255/", own, Outcome::Allowed, Outcome::Allowed},
      {"http://169.255.0.1/", own, Outcome::Allowed, Outcome::Allowed},
      {"http://[fec0::1]/", own, Outcome::Allowed, Outcome::Allowed},
      {"http://127.0.0.1:" + p + "/", 0, Outcome::Allowed, Outcome::Allowed},  // no server port given
      {"http://no-such-host.invalid/", own, Outcome::Unresolved, Outcome::Allowed},
      {"http://no-such-host.invalid:" + p + "/", own, Outcome::Unresolved, Outcome::Allowed},
  };
  for (const auto& c : cases) {
    const GuardDecision d = check_url(UrlGuard{c.server_port}, c.url);
    EXPECT_EQ(d.outcome, c.expected) << c.url << ": " << d.message;
    const GuardDecision proxied = check_proxied_url(UrlGuard{c.server_port}, c.url);
    EXPECT_EQ(proxied.outcome, c.proxied) << "proxied " << c.url << ": " << proxied.message;
    EXPECT_TRUE(proxied.addresses.empty()) << c.url;
  }
}

TEST(UrlGuard, RefusesOwnPortOnThisMachinesInterfaceAddresses) {
  const std::string address = own_interface_address();
  if (address.empty()) GTEST_SKIP() << "no non-loopback IPv4 interface";
  EXPECT_EQ(check_url(UrlGuard{3000}, "http://" + address + ":3000/").outcome, Outcome::Blocked);
  EXPECT_EQ(check_url(UrlGuard{3000}, "http://" + address + ":3001/").outcome, Outcome::Allowed);
  EXPECT_EQ(check_proxied_url(UrlGuard{3000}, "http://" + address + ":3000/").outcome, Outcome::Blocked);
}

TEST(UrlGuard, AllowedDecisionCarriesTheAddressesToConnectTo) {
  const GuardDecision d = check_url(UrlGuard{3000}, "http://127.0.0.1:8188/view?filename=a.png");
  ASSERT_TRUE(d.allowed()) << d.message;
  EXPECT_EQ(d.addresses, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(d.port, 8188);
}

}  // namespace
}  // namespace morvat::http
