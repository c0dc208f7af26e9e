#pragma once
// Absolute URLs of the form scheme://[user-info@]host[:port][path][?query][#fragment]: parsing,
// and the redacted form that log lines and error texts carry.
#include <optional>
#include <string>
#include <string_view>

namespace morvat::http {

struct Url {
  std::string scheme;     // lower-cased ("http")
  std::string user_info;  // as written, without the "@"; empty when absent
  std::string host;       // ASCII lower-cased; an IPv6 literal without its brackets
  bool ipv6_literal = false;
  int port = 0;          // as written; 0 when the URL names none
  std::string path;      // as written ("" when absent), starts with "/" otherwise
  std::string query;     // without the "?"
  std::string fragment;  // without the "#"
  bool has_query = false;
  bool has_fragment = false;
};

// Parses an absolute URL with an authority ("//"). Nullopt for anything else: no scheme, no "//",
// an empty host, a bad port (non-digits, 0 or above 65535), an unclosed "[", or white space or
// control characters anywhere (a URL that peers might read differently is not worth guessing at).
std::optional<Url> parse_url(std::string_view text);

// The explicit port, else the scheme's default (http 80, https 443), else 0.
int effective_port(const Url& url);

// "host" or "[v6]" followed by ":port" when the URL names a port.
std::string authority_of(const Url& url);

// True when both name the same scheme, host and effective port.
bool same_origin(const Url& a, const Url& b);

// The text for logs and error messages: scheme, host, port and path only. User-info, the whole
// query and the fragment are dropped, since they are where keys and signed tokens travel.
// Text that does not parse keeps only what precedes the first "?" or "#", without anything that
// looks like user-info; a URL without "//" (data:, mailto:) keeps only its scheme. The text is at
// most kRedactedUrlMaxBytes: a longer one is cut (ending in "…") before anything of it is copied.
inline constexpr std::size_t kRedactedUrlMaxBytes = 1000;
std::string redact_url(std::string_view url);

}  // namespace morvat::http
