#include "http/url.hpp"

#include <algorithm>
#include <cstddef>

namespace morvat::http {

namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Length of a valid scheme at the start of `s` when it is followed by ':', else 0.
std::size_t scheme_length(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return 0;
  std::size_t i = 1;
  while (i < s.size() &&
         (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) {
    ++i;
  }
  return i < s.size() && s[i] == ':' ? i : 0;
}

bool parse_port(std::string_view digits, int& port) {
  if (digits.empty()) {  // "host:" names no port
    port = 0;
    return true;
  }
  if (digits.size() > 5) return false;
  int value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  port = value;
  return true;
}

bool parse_host_port(std::string_view hostport, Url& url) {
  if (!hostport.empty() && hostport[0] == '[') {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view inner = hostport.substr(1, close - 1);
    if (inner.empty()) return false;
    // Hex digits, ':' and '.' (embedded IPv4); a zone id may follow "%25".
    const auto zone = inner.find('%');
    for (std::size_t i = 0; i < inner.size() && i < zone; ++i) {
      const char c = inner[i];
      if (!is_hex(c) && c != ':' && c != '.') return false;
    }
    url.host = ascii_lower(inner);
    url.ipv6_literal = true;
    const std::string_view rest = hostport.substr(close + 1);
    if (rest.empty()) return true;
    if (rest[0] != ':') return false;
    return parse_port(rest.substr(1), url.port);
  }
  const auto colon = hostport.rfind(':');
  const std::string_view host = hostport.substr(0, colon);
  if (host.empty()) return false;
  for (char c : host) {
    if (c == '[' || c == ']' || c == '%' || c == ':') return false;
  }
  url.host = ascii_lower(host);
  if (colon == std::string_view::npos) return true;
  return parse_port(hostport.substr(colon + 1), url.port);
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f || c == '\\') return std::nullopt;
  }
  const std::size_t slen = scheme_length(text);
  if (slen == 0 || text.substr(slen, 3) != "://") return std::nullopt;
  Url url;
  url.scheme = ascii_lower(text.substr(0, slen));

  std::string_view rest = text.substr(slen + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  // The last "@" ends the user-info, as curl and browsers read it.
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    url.user_info = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  if (!parse_host_port(authority, url)) return std::nullopt;

  const auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    url.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  const auto question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    url.has_query = true;
    rest = rest.substr(0, question);
  }
  url.path = std::string(rest);
  return url;
}

int effective_port(const Url& url) {
  if (url.port != 0) return url.port;
  if (url.scheme == "http") return 80;
  if (url.scheme == "https") return 443;
  return 0;
}

std::string authority_of(const Url& url) {
  std::string out = url.ipv6_literal ? "[" + url.host + "]" : url.host;
  if (url.port != 0) out += ":" + std::to_string(url.port);
  return out;
}

bool same_origin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && effective_port(a) == effective_port(b);
}

namespace {

// Where user-info ends when its password holds an unencoded "/", "?" or "#": a URL parser takes
// such a password for the start of a path or query, yet it is a secret to whoever reads the log.
// Recognised as "user:password@" where a delimiter comes before the "@" and the text after the
// colon is no port number. npos when the URL has no such user-info.
std::size_t loose_userinfo_end(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string_view::npos;
  const std::string_view rest = url.substr(sep + 3);
  const auto at = rest.find('@');
  const auto colon = rest.find(':');
  const auto end = rest.find_first_of("/?#");
  if (at == std::string_view::npos || colon == std::string_view::npos || end == std::string_view::npos ||
      !(colon < end && end < at)) {
    return std::string_view::npos;
  }
  const std::string_view user = rest.substr(0, colon);
  const std::string_view after = rest.substr(colon + 1, end - colon - 1);
  const bool port = !after.empty() &&
                    std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (port || user.find('[') != std::string_view::npos) return std::string_view::npos;
  return sep + 3 + at + 1;
}

std::string redact_whole(std::string_view url) {
  if (const auto cut = loose_userinfo_end(url); cut != std::string_view::npos) {
    return redact_whole(std::string(url.substr(0, url.find("://") + 3)) + std::string(url.substr(cut)));
  }
  if (const auto parsed = parse_url(url)) {
    return parsed->scheme + "://" + authority_of(*parsed) + parsed->path;
  }
  const std::string_view head = url.substr(0, url.find_first_of("?#"));
  const auto sep = head.find("://");
  if (sep == std::string_view::npos) {
    // No authority: an opaque URL (data:, mailto:) whose body may be anything, or a bare path.
    if (const std::size_t slen = scheme_length(url)) return std::string(url.substr(0, slen + 1));
    return std::string(head);
  }
  std::string_view rest = head.substr(sep + 3);
  const auto path_start = rest.find('/');
  const std::string_view authority = rest.substr(0, path_start);
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  return std::string(head.substr(0, sep + 3)) + std::string(rest);
}

// At most `max` bytes of `text`, not ending inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string redact_url(std::string_view url) {
  if (url.size() <= kRedactedUrlMaxBytes) return redact_whole(url);
  // A long URL (an outside answer may name one of megabytes): the user-info is found over the
  // whole text, which is only scanned; what follows it is cut before anything is copied.
  constexpr std::string_view kCut = "…";
  std::string_view scheme;
  std::string_view rest = url;
  if (const auto sep = url.find("://"); sep != std::string_view::npos && sep <= 32) {
    scheme = url.substr(0, sep + 3);
    std::size_t from = sep + 3;
    if (const auto cut = loose_userinfo_end(url); cut != std::string_view::npos) {
      from = cut;
    } else {
      const std::string_view authority = url.substr(from, url.find_first_of("/?#", from) - from);
      if (const auto at = authority.rfind('@'); at != std::string_view::npos) from += at + 1;
    }
    rest = url.substr(from);
  } else if (const std::size_t slen = scheme_length(url); slen != 0 && url.find("://") == std::string_view::npos) {
    return std::string(url.substr(0, slen + 1));  // an opaque URL keeps only its scheme
  }
  const std::size_t room = kRedactedUrlMaxBytes - kCut.size() - scheme.size();
  std::string out = redact_whole(std::string(scheme) + std::string(utf8_prefix(rest, room)));
  // What was left out of a URL that still fits is its query or fragment, which redaction drops.
  if (rest.size() > room && rest.substr(0, rest.find_first_of("?#")).size() > room) out += kCut;
  return out;
}

}  // namespace morvat::http
