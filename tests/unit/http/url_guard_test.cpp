#include "http/url_guard.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <memory>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "http/security.hpp"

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
      {"http://app.localhost:" + p + "/", own, Outcome::Blocked, Outcome::Blocked},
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
      {"http://no-such-host.invalid./", own, Outcome::Unresolved, Outcome::Allowed},
      {"http://localhost.:" + std::to_string(own + 1) + "/", own, Outcome::Allowed, Outcome::Allowed},
  };
  for (const auto& c : cases) {
    const GuardDecision d = check_url(UrlGuard{c.server_port}, c.url);
    EXPECT_EQ(d.outcome, c.expected) << c.url << ": " << d.message;
    const GuardDecision proxied = check_proxied_url(UrlGuard{c.server_port}, c.url);
    EXPECT_EQ(proxied.outcome, c.proxied) << "proxied " << c.url << ": " << proxied.message;
    EXPECT_TRUE(proxied.addresses.empty()) << c.url;
  }
}

// A name is judged as resolvers and proxies read it: without its final dot, in any case, in the
// ASCII form libcurl sends a non-ASCII name in, and as an address in every spelling some parser
// reads as one. Each is refused on both paths.
TEST(UrlGuard, RefusesEverySpellingOfARefusedAddressOrName) {
  const int own = 3000;
  const std::string p = ":" + std::to_string(own);
  const std::string refused[] = {
      "http://localhost." + p + "/",
      "http://a.localhost." + p + "/",
      "http://LOCALHOST." + p + "/",
      "http://localhost.." + p + "/",
      "http://169.254.7.7./",
      "http://169.254.169.254./",
      "http://169.254.169.254../",
      "http://2852039166./",
      "http://0251.0376.0251.0376/",       // octal parts
      "http://0xa9.0xfe.0xa9.0xfe./",      // hex parts
      "http://0XA9FEA9FE/",                // one hex number
      "http://169.254.43518/",             // three parts, the last filling two bytes
      "http://0169.254.169.254/",          // decimal with a leading zero, as some proxies read it
      "http://[::ffff:a9fe:a9fe]/",        // IPv4-mapped, in hex
      "http://[::a9fe:a9fe]/",             // IPv4-compatible
      "http://[::169.254.169.254]/",
      "http://[::127.0.0.1]" + p + "/",
      "http://[64:ff9b::a9fe:a9fe]/",      // NAT64, the well-known prefix
      "http://[64:FF9B::169.254.169.254]/",
      "http://[64:ff9b::7f00:1]" + p + "/",
      "http://[64:ff9b:1::a9fe:a9fe]/",    // NAT64, a local-use prefix of 96 bits
      "http://[64:ff9b:1:a9fe:a9:fe00::]/",  // ... of 48 bits
      "http://127.1" + p + "/",
      "http://0x7f.0.0.1." + p + "/",
      "http://017700000001" + p + "/",     // 127.0.0.1 as one octal number
      "http://0" + p + "/",
      "http://ｌｏｃａｌｈｏｓｔ" + p + "/",  // full-width
      "http://169。254。169。254/",  // ideographic full stops
      "http://１６９．２５４．７．７．/",  // full-width digits and dots
  };
  for (const std::string& url : refused) {
    EXPECT_EQ(check_url(UrlGuard{own}, url).outcome, Outcome::Blocked) << url << ": " << check_url(UrlGuard{own}, url).message;
    EXPECT_EQ(check_proxied_url(UrlGuard{own}, url).outcome, Outcome::Blocked) << "proxied " << url;
  }
  // Next to them: names and numbers that are none of those.
  for (const std::string& url : std::vector<std::string>{"http://169.254.169.254.invalid./", "http://localhost.invalid" + p + "/",
                                "http://0x7f.0.0.1.invalid" + p + "/", "http://256.254.169.254/",
                                "http://[::808:808]/", "http://[64:ff9b::808:808]/"}) {
    EXPECT_NE(check_url(UrlGuard{own}, url).outcome, Outcome::Blocked) << url;
    EXPECT_EQ(check_proxied_url(UrlGuard{own}, url).outcome, Outcome::Allowed) << "proxied " << url;
  }
}

// An IPv4 address written as an IPv6 one that stands for it (IPv4-mapped ::ffff:a.b.c.d,
// IPv4-translated ::ffff:0:a.b.c.d, either in hex) is that IPv4 address to every check that
// classifies addresses: the loopback peer, the proxy bypass (on the host's and on the entry's side)
// and the URL guard, straight and proxied.
TEST(AddressSpellings, EveryClassifierReadsTheIPv4AddressAnIPv6FormCarries) {
  const int own = 3000;
  const std::string p = ":" + std::to_string(own);
  const struct {
    const char* address;
    bool loopback;   // 127.0.0.1 itself
    bool link_local;
  } rows[] = {
      {"127.0.0.1", true, false},
      {"::ffff:127.0.0.1", true, false},
      {"::ffff:0:127.0.0.1", true, false},
      {"::ffff:7f00:1", true, false},
      {"::ffff:0:7f00:1", true, false},
      {"::ffff:0:169.254.169.254", false, true},
      {"::ffff:0:a9fe:a9fe", false, true},
      {"::ffff:1:127.0.0.1", false, false},  // no form of an IPv4 address
      {"::1:ffff:0:127.0.0.1", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    const std::string address = row.address;
    const bool v6 = address.find(':') != std::string::npos;
    const std::string host = v6 ? "[" + address + "]" : address;
    EXPECT_EQ(security::is_loopback_peer(address), row.loopback);
    EXPECT_EQ(bypasses_proxy(address, "127.0.0.1"), row.loopback);
    EXPECT_EQ(bypasses_proxy("127.0.0.1", host), row.loopback);
    EXPECT_EQ(bypasses_proxy(address, "169.254.0.0/16"), row.link_local);
    const std::string on_own_port = "http://" + host + p + "/";
    const Outcome refused = row.loopback || row.link_local ? Outcome::Blocked : Outcome::Allowed;
    EXPECT_EQ(check_proxied_url(UrlGuard{own}, on_own_port).outcome, refused) << on_own_port;
    if (refused == Outcome::Blocked) {
      EXPECT_EQ(check_url(UrlGuard{own}, on_own_port).outcome, Outcome::Blocked) << on_own_port;
    }
  }
}

// The host a decision names is an outside text: only its head is quoted.
TEST(UrlGuard, AMessageQuotesOnlyTheHeadOfAHost) {
  const std::string name = std::string(5000, 'a') + ".localhost";
  for (const GuardDecision& d : {check_url(UrlGuard{3000}, "http://" + name + ":3000/"),
                                 check_proxied_url(UrlGuard{3000}, "http://" + name + ":3000/"),
                                 check_url(UrlGuard{3000}, "http://" + std::string(5000, 'b') + ".invalid/"),
                                 check_url(UrlGuard{3000}, std::string(5000, 's') + "://a/"),
                                 check_proxied_url(UrlGuard{3000}, std::string(5000, 's') + "://a/")}) {
    EXPECT_NE(d.outcome, Outcome::Allowed);
    EXPECT_LE(d.message.size(), 340u) << d.message.substr(0, 80);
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
