#pragma once
// The check for URLs that the server fetches without having written them: URLs clients name
// (imports, downloads, reference pictures) and URLs or redirects an outside service names (result
// pictures and videos, the hops of a ComfyUI server's or an upload host's redirects). They must
// not reach link-local addresses (cloud metadata services, routers) nor this server's own port on
// any local address. A configured upstream's own address (ComfyUI, providers) is not guarded; a
// request opts in through RequestOptions::guard, and the client then checks the first URL and
// every redirect hop and connects only to an address that passed. The redirect hops of every other
// request are checked by the client itself, with this server's port when it knows it.
#include <string>
#include <string_view>
#include <vector>

#include "http/url.hpp"

namespace morvat::http {

struct UrlGuard {
  int server_port = 0;  // this server's listening port; 0 checks link-local addresses only
};

struct GuardDecision {
  enum class Outcome {
    Allowed,
    Blocked,     // bad scheme, unusable URL, or an address the guard refuses
    Unresolved,  // the host name does not resolve
  };
  Outcome outcome = Outcome::Blocked;
  std::string message;                 // why, for the error text (no query, no user-info)
  std::vector<std::string> addresses;  // numeric, resolver order (IPv6 without brackets)
  int port = 0;                        // the port to connect to

  bool allowed() const { return outcome == Outcome::Allowed; }
};

// Checks the scheme (http, https), resolves the host (getaddrinfo; literals need no lookup) and
// refuses the URL when any of its addresses is link-local (169.254.0.0/16, fe80::/10, and their
// IPv4-mapped forms) or when the port is `server_port` and any address is local: loopback,
// unspecified (0.0.0.0, ::) or one of this machine's interface addresses.
// Blocking (name resolution): call it off the I/O threads.
GuardDecision check_url(const UrlGuard& guard, std::string_view url);
GuardDecision check_url(const UrlGuard& guard, const Url& url);

// The checks for a hop that goes through a proxy that resolves the name itself (an address
// looked up here would guard nothing): the scheme, a literal address that is link-local, and on
// this server's port a literal local address, the name "localhost" (and names below it) or a name
// this machine resolves to a local address (a proxy on this machine reaches its ports). A name
// that does not resolve here is the proxy's to resolve. Allowed decisions carry no addresses.
GuardDecision check_proxied_url(const UrlGuard& guard, std::string_view url);
GuardDecision check_proxied_url(const UrlGuard& guard, const Url& url);

// The lookup the guard makes, for the client's own use too: the addresses of `host` (getaddrinfo
// on the calling thread, both families, a non-ASCII name the way curl sends it) as numeric text
// in resolver order, repeats dropped, IPv6 without brackets. Empty when the name does not
// resolve. Blocking, bounded by the system resolver's own time-outs: call it off the I/O threads.
std::vector<std::string> resolve_host(const std::string& host);

}  // namespace morvat::http
