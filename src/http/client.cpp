#include "http/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <array>
#include <exception>
#include <map>
#include <mutex>

#include "core/huge_pages.hpp"
#include "core/text.hpp"
#include "http/answer_document.hpp"
#include "http/outside_calls.hpp"
#include "http/status.hpp"
#include "http/upstream_failure.hpp"
#include "platform/net.hpp"

namespace morvat::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHeaderBytes = 256 * 1024;  // all header lines of one reply
constexpr std::uint64_t kErrorBodyCap = 64 * 1024;   // download() error bodies, redirect bodies
constexpr std::size_t kStatusBodyCap = 4 * 1024;     // raise_for_status(): body kept in the error
constexpr std::size_t kIdleMultiHandles = 8;         // kept for connection reuse
constexpr auto kPollStep = std::chrono::milliseconds(50);  // cancel flag and deadline checks
constexpr const char* kUserAgent = "MorvatAIStudio/0.1";

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_clean_value(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

void drop_headers(HeaderList& headers, const std::vector<std::string_view>& names) {
  std::erase_if(headers, [&](const auto& h) {
    return std::any_of(names.begin(), names.end(), [&](auto n) { return iequals(h.first, n); });
  });
}

// Methods whose repetition changes nothing more than the first request did.
bool is_idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
         method == "DELETE";
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Credentials stay only while the scheme, host and port stay, or on the plain upgrade from
// http on port 80 to https on port 443 of the same host.
bool keeps_credentials(const Url& from, const Url& to) {
  if (from.host != to.host) return false;
  if (from.scheme == "http" && to.scheme == "https" && effective_port(from) == 80 &&
      effective_port(to) == 443) {
    return true;
  }
  return from.scheme == to.scheme && effective_port(from) == effective_port(to);
}

// `reference` (absolute or relative) resolved against `base` the way libcurl resolves a
// Location; "" when it cannot be.
std::string resolve_reference(const std::string& base, const std::string& reference) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
  if (!url || reference.empty()) return {};
  char* full = nullptr;
  if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_URL, &full, 0) != CURLUE_OK) {
    return {};
  }
  std::string out(full);
  curl_free(full);
  return out;
}

// --- one hop: the state libcurl's callbacks write into --------------------------------------

enum class Disposition { Undecided, Discard, Sink, Body };

struct Hop {
  // Fixed for the hop.
  bool follow_redirects = true;
  bool head = false;  // a reply to HEAD (like a 204 or 304) may declare a length it never sends
  bool headers_only = false;
  bool streaming = false;
  const ChunkSink* sink = nullptr;
  const std::function<void(int, const ResponseHeaders&)>* on_head = nullptr;
  std::uint64_t body_cap = 0;
  const std::atomic<bool>* cancel = nullptr;

  // Filled by the callbacks.
  int status = 0;
  std::string reason;
  bool headers_done = false;
  bool stopped_after_headers = false;  // headers_only: the transfer was ended on purpose
  std::size_t header_bytes = 0;
  std::vector<ResponseHeaders::Item> headers;
  Disposition disposition = Disposition::Undecided;
  bool truncate_quietly = false;  // error bodies of downloads are only kept for the message
  bool redirect_body_cut = false;  // the rest of a redirect's body was not read
  std::uint64_t cap = 0;
  std::uint64_t received = 0;
  std::string body;
  std::optional<ClientError::Kind> abort_kind;
  ClientError::Transport abort_transport = ClientError::Transport::None;
  std::string abort_message;
  std::exception_ptr sink_error;
  bool connected = false;
  Clock::time_point last_activity = Clock::now();

  void abort(ClientError::Kind kind, std::string message,
             ClientError::Transport transport = ClientError::Transport::None) {
    if (!abort_kind) {
      abort_kind = kind;
      abort_transport = transport;
      abort_message = std::move(message);
    }
  }

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (iequals(k, name)) return v;
    }
    return std::nullopt;
  }

  void decide() {
    const bool redirect = follow_redirects && is_redirect_status(status) && header("location");
    if (redirect) {
      disposition = Disposition::Discard;
      return;
    }
    if (streaming && status >= 200 && status < 300) {
      disposition = Disposition::Sink;
      cap = body_cap;
    } else if (streaming) {
      disposition = Disposition::Body;
      cap = std::min(body_cap, kErrorBodyCap);
      truncate_quietly = true;
      return;
    } else {
      disposition = Disposition::Body;
      cap = body_cap;
    }
    // A declared length past the cap fails before any byte is read, unless the body is encoded
    // (then only the decoded count matters).
    const std::string encoding = header("content-encoding").value_or("identity");
    const bool bodyless = head || headers_only || status == 204 || status == 304;
    if (!bodyless && iequals(trim_ows(encoding), "identity")) {
      if (const auto length = header("content-length")) {
        try {
          const unsigned long long declared = std::stoull(*length);
          if (declared > cap) {
            abort(ClientError::Kind::TooLarge,
                  "reply larger than " + std::to_string(cap) + " bytes");
          } else if (disposition == Disposition::Body) {
            // One buffer for the whole reply, instead of a copy at every doubling of a large one.
            body.reserve(static_cast<std::size_t>(declared));
            memory::advise_huge_pages(body.data(), body.capacity());
          }
        } catch (const std::exception&) {
          // A malformed length is libcurl's to refuse.
        }
      }
    }
    if (disposition == Disposition::Sink && !abort_kind && on_head != nullptr && *on_head) {
      try {
        ResponseHeaders received;
        for (const auto& [name, value] : headers) received.add(name, value);
        (*on_head)(status, received);
      } catch (...) {
        sink_error = std::current_exception();
        abort(ClientError::Kind::Other, "download head handler failed");
      }
    }
  }
};

size_t on_header(char* data, size_t size, size_t count, void* userdata) {
  auto& hop = *static_cast<Hop*>(userdata);
  const std::size_t n = size * count;
  hop.last_activity = Clock::now();
  hop.header_bytes += n;
  if (hop.header_bytes > kMaxHeaderBytes) {
    hop.abort(ClientError::Kind::Protocol, "reply headers too large",
              ClientError::Transport::RemoteProtocolError);
    return 0;
  }
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx reply or a proxy's answer came before.
    hop.headers.clear();
    hop.headers_done = false;
    hop.status = 0;
    hop.reason.clear();
    const auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      const std::string_view code = line.substr(space + 1, 3);
      if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        hop.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
        hop.reason = std::string(trim_ows(line.substr(space + 4)));
      }
    }
    return n;
  }
  if (trim_ows(line).empty()) {
    if (!hop.headers_done && hop.status >= 200) {
      hop.headers_done = true;
      hop.decide();
      if (hop.abort_kind) return 0;
      if (hop.headers_only && hop.disposition != Disposition::Discard) {
        // Everything wanted is here; ending the transfer leaves the body unread.
        hop.stopped_after_headers = true;
        return 0;
      }
    }
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !hop.headers.empty()) {
    // An obsolete folded continuation line.
    hop.headers.back().second += " ";
    hop.headers.back().second += trim_ows(line);
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    hop.headers.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                             std::string(trim_ows(line.substr(colon + 1))));
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* userdata) {
  auto& hop = *static_cast<Hop*>(userdata);
  const std::size_t n = size * count;
  hop.last_activity = Clock::now();
  if (hop.cancel != nullptr && hop.cancel->load()) {
    hop.abort(ClientError::Kind::Cancelled, "cancelled");
    return CURL_WRITEFUNC_ERROR;
  }
  if (hop.disposition == Disposition::Undecided) {
    hop.headers_done = true;
    hop.decide();
    if (hop.abort_kind) return CURL_WRITEFUNC_ERROR;
  }
  if (hop.disposition == Disposition::Discard) {
    // Only the next hop matters. A short body is read so the connection can be reused; a long
    // (or endless) one is cut, since nothing else would bound it.
    hop.received += n;
    if (hop.received > kErrorBodyCap) {
      hop.redirect_body_cut = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  if (hop.received + n > hop.cap) {
    if (hop.truncate_quietly) {
      const std::uint64_t room = hop.cap - hop.received;
      hop.body.append(data, static_cast<std::size_t>(room));
      hop.received = hop.cap;
      return n;
    }
    hop.abort(ClientError::Kind::TooLarge,
              "reply larger than " + std::to_string(hop.cap) + " bytes");
    return CURL_WRITEFUNC_ERROR;
  }
  hop.received += n;
  if (hop.disposition == Disposition::Body) {
    hop.body.append(data, n);
    return n;
  }
  try {
    (*hop.sink)(std::string_view(data, n));
  } catch (...) {
    hop.sink_error = std::current_exception();
    hop.abort(ClientError::Kind::Other, "download sink failed");
    return CURL_WRITEFUNC_ERROR;
  }
  // A sink that waited (a relay's slow client) held the upstream back itself: that wait is no
  // silence of the upstream's for the read time-out.
  hop.last_activity = Clock::now();
  return n;
}

int on_connected(void* userdata, char*, char*, int, int) {
  auto& hop = *static_cast<Hop*>(userdata);
  hop.connected = true;
  hop.last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

ClientError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ClientError::Kind::Refused;
    case CURLE_OPERATION_TIMEDOUT:
      return ClientError::Kind::Timeout;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_TOO_MANY_REDIRECTS:
      return ClientError::Kind::Protocol;
    default:
      return ClientError::Kind::Other;
  }
}

// The wire failure behind a libcurl result. `connected`: the connection had been set up.
ClientError::Transport transport_of(CURLcode code, bool connected) {
  using T = ClientError::Transport;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return connected ? T::ReadTimeout : T::ConnectTimeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return T::ConnectError;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return T::ProxyError;
    case CURLE_RECV_ERROR:
      return connected ? T::ReadError : T::ConnectError;
    case CURLE_SEND_ERROR:
      return connected ? T::WriteError : T::ConnectError;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return T::RemoteProtocolError;
    default:
      return T::None;
  }
}

// A no_proxy entry that names an address or a range of them ("10.0.0.0/8", "[::1]") holds the
// literal `host` (both of one family).
bool address_entry_holds(std::string_view entry, const std::string& host) {
  const auto slash = entry.find('/');
  std::string address(entry.substr(0, slash));
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
  unsigned char want[16] = {}, have[16] = {};
  int bits = 0;
  // An IPv6 spelling of an IPv4 address (mapped, translated) is that IPv4 address, on either side.
  const auto host_v4 = platform::ipv4_of_literal(host);
  const auto entry_v4 = platform::ipv4_of_literal(address);
  if (host_v4 && entry_v4) {
    std::memcpy(have, host_v4->data(), 4);
    std::memcpy(want, entry_v4->data(), 4);
    bits = 32;
  } else if (!host_v4 && !entry_v4 && inet_pton(AF_INET6, host.c_str(), have) == 1 &&
             inet_pton(AF_INET6, address.c_str(), want) == 1) {
    bits = 128;
  } else {
    return false;
  }
  if (slash != std::string_view::npos) {
    const std::string_view width = entry.substr(slash + 1);
    if (width.empty() || width.size() > 3 || !std::all_of(width.begin(), width.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    const int asked = std::stoi(std::string(width));
    if (asked > bits) return false;
    if (asked > 0) bits = asked;  // "/0" is the address alone, as libcurl reads it
  }
  for (int i = 0; i < bits; ++i) {
    const unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
    if ((want[i / 8] & mask) != (have[i / 8] & mask)) return false;
  }
  return true;
}

// How one hop reaches its host: the proxy the environment names for its scheme (from the
// program's environment, else the process's, as libcurl reads it) and whether the hop goes
// through it or, bypassing it under no_proxy, straight to the host.
struct HopRoute {
  ProxyChoice configured;
  bool via_proxy = false;
  // The proxy is handed the host's name and resolves it (an HTTP proxy, socks4a, socks5h). Through
  // socks4 and socks5 libcurl looks the name up here and hands over an address, so a pin to the
  // checked address changes nothing of how the hop goes.
  bool proxy_resolves = false;

  // The hop may be pinned to the addresses the guard checked.
  bool pinned() const { return !via_proxy || !proxy_resolves; }
};

HopRoute route_of(const Url& url, const EnvironmentLookup& environment) {
  static const EnvironmentLookup process = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  HopRoute route;
  route.configured = proxy_from_environment(url.scheme, environment ? environment : process);
  route.via_proxy = !route.configured.proxy.empty() && !bypasses_proxy(url.host, route.configured.no_proxy);
  const std::string proxy = text::ascii_lower(route.configured.proxy);
  route.proxy_resolves = !proxy.starts_with("socks4://") && !proxy.starts_with("socks5://");
  return route;
}

// libcurl looks a name up on a thread it starts for that lookup; when none can be started it
// ends the transfer before anything is sent, with this text first in the error buffer (7.88).
// The lookup of a SOCKS proxy's target fails as a proxy failure.
bool lookup_thread_failed(CURLcode rc, const char* errbuf) {
  return (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_PROXY) &&
         std::strstr(errbuf, "getaddrinfo() thread failed to start") != nullptr;
}

// A name libcurl connects to and the port it files the name's addresses under.
struct Endpoint {
  std::string name;  // as libcurl keeps it (lower case, punycode); empty: a literal, nothing to look up
  long port = 0;
};

// The host of `text` (a URL, or a proxy text as CURLOPT_PROXY takes it), read the way libcurl
// reads it; `port` is the port it names, else 0.
Endpoint endpoint_of(const std::string& text, unsigned url_flags, unsigned host_flags) {
  Endpoint out;
  std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), url_flags) != CURLUE_OK) return out;
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, host_flags) == CURLUE_OK && host != nullptr) {
    out.name = text::ascii_lower(host);
    curl_free(host);
  }
  if (out.name.starts_with("[")) out.name.clear();  // an IPv6 literal
  char* port = nullptr;
  if (curl_url_get(url.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK && port != nullptr) {
    out.port = std::strtol(port, nullptr, 10);
    curl_free(port);
  }
  return out;
}

// The proxy libcurl connects to: without a port, 443 for an https proxy and 1080 for every other
// kind, libcurl's defaults.
Endpoint proxy_endpoint(const std::string& proxy) {
  Endpoint out = endpoint_of(proxy, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME, CURLU_URLDECODE | CURLU_PUNYCODE);
  if (out.port == 0) out.port = text::starts_with(text::ascii_lower(proxy), "https://") ? 443 : 1080;
  return out;
}

// The entry of libcurl's shared cache (CURLOPT_RESOLVE) for the addresses of a name looked up
// here: "+" makes it expire as libcurl's own entries do.
std::string cache_entry(const Endpoint& endpoint, const std::vector<std::string>& addresses) {
  std::string entry = "+" + endpoint.name + ":" + std::to_string(endpoint.port) + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) entry += ',';
    entry += addresses[i].find(':') != std::string::npos ? "[" + addresses[i] + "]" : addresses[i];
  }
  return entry;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using MimePtr = std::unique_ptr<curl_mime, MimeDeleter>;

// A multipart part sent straight from the caller's memory: libcurl reads it through these
// callbacks (and seeks back to the start when a redirect repeats the body).
struct ViewCursor {
  std::string_view data;
  std::size_t at;
};

std::size_t read_view(char* buffer, std::size_t size, std::size_t count, void* arg) {
  auto* cursor = static_cast<ViewCursor*>(arg);
  const std::size_t n = std::min(size * count, cursor->data.size() - cursor->at);
  std::memcpy(buffer, cursor->data.data() + cursor->at, n);
  cursor->at += n;
  return n;
}

int seek_view(void* arg, curl_off_t offset, int origin) {
  auto* cursor = static_cast<ViewCursor*>(arg);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > cursor->data.size()) {
    return CURL_SEEKFUNC_FAIL;
  }
  cursor->at = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

void free_view(void* arg) { delete static_cast<ViewCursor*>(arg); }

void append(SlistPtr& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) throw std::bad_alloc();
  (void)list.release();
  list.reset(next);
}

// What one hop sends; changes from hop to hop as redirects rewrite it.
struct Outgoing {
  std::string method;
  std::string url;
  Url parsed;
  HeaderList headers;
  const std::string* body = nullptr;  // null: no body
  const std::vector<MultipartPart>* multipart = nullptr;
};

// The whole call: options plus the deadline shared by every hop.
struct Call {
  const RequestOptions& options;
  bool streaming;
  const ChunkSink* sink;
  std::uint64_t body_cap;
  const std::atomic<bool>* cancel;
  std::optional<Clock::time_point> deadline;
};

}  // namespace

// --- ResponseHeaders, ClientResponse, ClientError ------------------------------------------------

std::optional<std::string> ResponseHeaders::get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::string ResponseHeaders::value_or(std::string_view name, std::string_view fallback) const {
  auto v = get(name);
  return v ? *v : std::string(fallback);
}

std::vector<std::string> ResponseHeaders::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) {
    if (iequals(k, name)) out.push_back(v);
  }
  return out;
}

Json ClientResponse::json() const {
  count_answer(body, url, kControlAnswerValues);  // a control answer's document
  try {
    return json::parse(body);
  } catch (const std::exception& e) {
    throw ClientError(ClientError::Kind::Protocol, redact_url(url),
                      scrubber.scrub(std::string("reply is not valid JSON: ") + e.what()), status);
  }
}

namespace {
// An outside text (libcurl's words for a reply, a caller's quote of one) of any length: cut.
std::string cut_message(std::string message) {
  if (message.size() <= kErrorMessageChars) return message;  // fewer bytes than the code points kept
  return text::cp_cut(message, kErrorMessageChars) + "…";
}
}  // namespace

ClientError::ClientError(Kind kind, std::string_view url, std::string message, int status,
                         std::string body)
    : ClientError(kind, redact_url(url), cut_message(std::move(message)), status, std::move(body), 0) {}

ClientError::ClientError(Kind kind, std::string url, std::string message, int status, std::string body, int)
    : std::runtime_error(message + " (" + url + ")"),
      kind_(kind),
      url_(std::move(url)),
      message_(std::move(message)),
      status_(status),
      body_(std::move(body)) {}

void refuse_unsendable_url(std::string_view url) {
  if (url.size() > kMaxUrlBytes) {
    throw ClientError(ClientError::Kind::Protocol, url, "URL longer than the HTTP client accepts");
  }
}

const char* to_string(ClientError::Transport transport) {
  using T = ClientError::Transport;
  switch (transport) {
    case T::None:
      return "";
    case T::ConnectTimeout:
      return "ConnectTimeout";
    case T::ReadTimeout:
      return "ReadTimeout";
    case T::WriteTimeout:
      return "WriteTimeout";
    case T::PoolTimeout:
      return "PoolTimeout";
    case T::ConnectError:
      return "ConnectError";
    case T::ReadError:
      return "ReadError";
    case T::WriteError:
      return "WriteError";
    case T::RemoteProtocolError:
      return "RemoteProtocolError";
    case T::ProxyError:
      return "ProxyError";
  }
  return "";
}

std::string type_name(const ClientError& error) {
  if (error.transport() != ClientError::Transport::None) return to_string(error.transport());
  std::string name = to_string(error.kind());
  // "too large" -> "TooLarge"
  std::string out;
  bool upper = true;
  for (char c : name) {
    if (c == ' ') {
      upper = true;
      continue;
    }
    out.push_back(upper ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

const char* to_string(ClientError::Kind kind) {
  switch (kind) {
    case ClientError::Kind::Refused:
      return "refused";
    case ClientError::Kind::Timeout:
      return "timeout";
    case ClientError::Kind::TooLarge:
      return "too large";
    case ClientError::Kind::Cancelled:
      return "cancelled";
    case ClientError::Kind::Blocked:
      return "blocked";
    case ClientError::Kind::Protocol:
      return "protocol";
    case ClientError::Kind::Status:
      return "status";
    case ClientError::Kind::Other:
      return "other";
  }
  return "other";
}

void raise_for_status(const ClientResponse& response) {
  if (response.status < 400) return;
  throw ClientError(ClientError::Kind::Status, redact_url(response.url),
                    "HTTP status " + std::to_string(response.status), response.status,
                    response.body.substr(0, kStatusBodyCap));
}

// --- RequestOptions -------------------------------------------------------------------------

RequestOptions RequestOptions::get(std::string url) {
  RequestOptions o;
  o.url = std::move(url);
  return o;
}

RequestOptions RequestOptions::post_json(std::string url, const Json& body) {
  RequestOptions o;
  o.method = "POST";
  o.url = std::move(url);
  o.json(body);
  return o;
}

RequestOptions& RequestOptions::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

RequestOptions& RequestOptions::json(const Json& value) {
  body = json::dump_compact(value);
  drop_headers(headers, {"content-type"});
  headers.emplace_back("Content-Type", "application/json");
  return *this;
}

// --- Client ---------------------------------------------------------------------------------

struct Client::Impl {
  EnvironmentLookup environment;
  std::function<int()> server_port;
  std::atomic<bool> cut{false};  // cut_all(): every call ends as cancelled
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex pool_mutex;
  std::vector<CURLM*> idle;

  Impl() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share = curl_share_init();
    if (share == nullptr) throw std::runtime_error("curl_share_init failed");
    // Connections are not shared between threads (libcurl does not support that); each
    // pooled multi handle keeps its own. Name lookups and TLS sessions are shared.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  }

  ~Impl() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
    curl_share_cleanup(share);
    curl_global_cleanup();
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)
        ->share_locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST]
        .lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)
        ->share_locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST]
        .unlock();
  }

  CURLM* take_multi() {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    CURLM* m = curl_multi_init();
    if (m == nullptr) throw std::runtime_error("curl_multi_init failed");
    return m;
  }

  void give_back(CURLM* m) {
    std::lock_guard lock(pool_mutex);
    if (idle.size() < kIdleMultiHandles) {
      idle.push_back(m);
      return;
    }
    curl_multi_cleanup(m);
  }

  ClientResponse perform(const Call& call);

 private:
  enum class HopEnd { Done, NextAddress };
  // `guarded`: the hop goes the way `route` says (through its proxy, or straight to the pinned
  // `connect_to`), whatever libcurl's own reading of no_proxy would make of it.
  HopEnd run_hop(const Call& call, const Outgoing& out, const HopRoute& route, bool guarded,
                 const std::string* connect_to, bool more_addresses, Hop& hop, ClientResponse& response);
};

namespace {

// Runs the easy handle on a multi handle until it ends, the caller cancels, or a time-out of
// ours fires. libcurl's own low-speed limit counts whole seconds and mixes the phases, so the
// idle limits are watched here.
CURLcode drive(CURLM* multi, CURL* easy, Hop& hop, const Call& call, const std::atomic<bool>& cut, std::string& reason) {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    reason = "could not start the transfer";
    return CURLE_FAILED_INIT;
  }
  const auto& t = call.options.timeouts;
  CURLcode result = CURLE_OK;
  curl_off_t uploaded = 0;
  for (;;) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      reason = curl_multi_strerror(mc);
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int queued = 0;
      result = CURLE_OK;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
      }
      break;
    }
    const auto now = Clock::now();
    if ((call.cancel != nullptr && call.cancel->load()) || cut.load()) {
      hop.abort(ClientError::Kind::Cancelled, "cancelled");
      break;
    }
    if (call.deadline && now >= *call.deadline) {
      hop.abort(ClientError::Kind::Timeout,
                "request took longer than " + std::to_string(t.total.count()) + " ms",
                hop.connected ? ClientError::Transport::ReadTimeout
                              : ClientError::Transport::ConnectTimeout);
      break;
    }
    if (hop.connected) {
      curl_off_t sent = 0;
      curl_off_t to_send = -1;
      curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
      curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &to_send);
      if (sent != uploaded) {
        uploaded = sent;
        hop.last_activity = now;
      }
      const bool sending = to_send > 0 && sent < to_send && hop.status == 0;
      const auto limit = sending ? t.write : t.read;
      if (limit.count() > 0 && now - hop.last_activity > limit) {
        hop.abort(ClientError::Kind::Timeout,
                  std::string(sending ? "no progress sending for " : "no data received for ") +
                      std::to_string(limit.count()) + " ms",
                  sending ? ClientError::Transport::WriteTimeout
                          : ClientError::Transport::ReadTimeout);
        break;
      }
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kPollStep);
    if (call.deadline) {
      wait = std::min(wait,
                      std::chrono::duration_cast<std::chrono::milliseconds>(*call.deadline - now) +
                          std::chrono::milliseconds(1));
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long long>(wait.count(), 1)),
                    nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  return result;
}

}  // namespace

Client::Impl::HopEnd Client::Impl::run_hop(const Call& call, const Outgoing& out, const HopRoute& route,
                                           bool guarded, const std::string* connect_to, bool more_addresses,
                                           Hop& hop, ClientResponse& response) {
  const RequestOptions& o = call.options;
  EasyPtr easy(curl_easy_init());
  if (!easy) throw std::runtime_error("curl_easy_init failed");
  CURL* e = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {};

  // libcurl refuses a URL past its input limit (8 MB) or one it cannot store; the transfer would
  // then fail as "No URL set".
  if (const CURLcode set = curl_easy_setopt(e, CURLOPT_URL, out.url.c_str()); set != CURLE_OK) {
    throw ClientError(ClientError::Kind::Protocol, redact_url(out.url),
                      set == CURLE_BAD_FUNCTION_ARGUMENT ? "URL longer than the HTTP client accepts"
                                                         : std::string("URL not accepted: ") + curl_easy_strerror(set));
  }
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Never on a kept connection when a second copy of the request could do harm (see may_repeat).
  // The new connection stays open afterwards for later requests that may use it.
  if (o.fresh_connection || (!o.may_repeat && !is_idempotent(out.method))) {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  }
  if (o.fresh_connection) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, o.https_only ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, o.https_only ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!o.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file.c_str());
  if (o.accept_encoding) {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // every decoder libcurl has, decoded for us
  } else {
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  // Proxies from the program's environment (which holds API/.env too); an empty proxy text turns
  // libcurl's own reading of the process environment off. A guarded hop goes exactly the way its
  // route was checked: through a proxy that resolves the name (no pin: a pin would make libcurl
  // tunnel even a plain http request), or pinned to the checked address, straight or through a
  // SOCKS proxy that is handed addresses anyway.
  if (guarded) {
    curl_easy_setopt(e, CURLOPT_PROXY, route.via_proxy ? route.configured.proxy.c_str() : "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  } else if (environment) {
    curl_easy_setopt(e, CURLOPT_PROXY, route.configured.proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, route.configured.no_proxy.c_str());
  }
  if (o.timeouts.connect.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.timeouts.connect.count()));
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_connected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &hop);

  SlistPtr pin;
  if (connect_to != nullptr) {
    append(pin, *connect_to);
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, pin.get());
  }

  SlistPtr header_list;
  for (const auto& [name, value] : out.headers) {
    // libcurl sends "Name;" as a header with an empty value ("Name:" would remove it).
    append(header_list, value.empty() ? name + ";" : name + ": " + value);
  }
  if (!has_header(out.headers, "expect")) append(header_list, "Expect:");  // no 100-continue stall

  MimePtr mime;
  if (out.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (out.multipart != nullptr) {
    mime.reset(curl_mime_init(e));
    for (const auto& part : *out.multipart) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      curl_mime_name(p, part.name.c_str());
      if (!part.file.empty()) {
        // Read from disk as it is sent; a file that cannot be read fails the transfer.
        if (curl_mime_filedata(p, part.file.c_str()) != CURLE_OK) {
          throw ClientError(ClientError::Kind::Other, redact_url(out.url), "cannot read " + part.file.string());
        }
      } else if (!part.view.empty()) {
        curl_mime_data_cb(p, static_cast<curl_off_t>(part.view.size()), read_view, seek_view, free_view,
                          new ViewCursor{part.view, 0});
      } else {
        curl_mime_data(p, part.data.data(), part.data.size());
      }
      if (!part.filename.empty()) curl_mime_filename(p, part.filename.c_str());
      if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, mime.get());
    if (out.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, out.method.c_str());
  } else if (out.body != nullptr) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(out.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, out.body->data());
    // libcurl would label raw bytes as a form; without the caller's type none is sent.
    if (!has_header(out.headers, "content-type")) append(header_list, "Content-Type:");
    if (out.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, out.method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (out.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, out.method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());

  CURLM* multi = take_multi();
  std::string reason;
  CURLcode rc = drive(multi, e, hop, call, cut, reason);
  const std::string where = redact_url(out.url);
  // Without a thread for libcurl's lookup the name is looked up here, on this thread, and handed
  // to libcurl as an entry of its shared cache ("+": it expires as one of libcurl's own would);
  // then the hop goes out again, as nothing had been sent. A proxy's name and port and its
  // target's (a SOCKS proxy) may each need an entry once; libcurl files entries by name and
  // port, so one name under two ports gets two entries from a single lookup.
  SlistPtr looked_up;
  std::vector<Endpoint> entries_made;
  std::map<std::string, std::vector<std::string>> addresses_of;  // the names looked up here
  std::chrono::milliseconds looking_up{0};
  try {
    while (!hop.abort_kind && lookup_thread_failed(rc, errbuf) && entries_made.size() < 2) {
      const bool of_proxy = rc == CURLE_COULDNT_RESOLVE_PROXY;
      Endpoint endpoint;
      if (of_proxy) {
        endpoint = proxy_endpoint(route.configured.proxy);
      } else {
        endpoint = endpoint_of(out.url, 0, CURLU_PUNYCODE);
        endpoint.port = effective_port(out.parsed);
      }
      const bool entered = std::any_of(entries_made.begin(), entries_made.end(), [&](const Endpoint& made) {
        return made.name == endpoint.name && made.port == endpoint.port;
      });
      if (endpoint.name.empty() || endpoint.port <= 0 || entered) break;
      entries_made.push_back(endpoint);
      auto known = addresses_of.find(endpoint.name);
      if (known == addresses_of.end()) {
        const auto lookup_began = Clock::now();
        std::vector<std::string> addresses = resolve_host(endpoint.name);
        if (addresses.empty()) {
          throw ClientError(ClientError::Kind::Refused, where,
                            std::string(of_proxy ? "Could not resolve proxy: " : "Could not resolve host: ") +
                                endpoint.name)
              .with_transport(of_proxy ? ClientError::Transport::ProxyError : ClientError::Transport::ConnectError);
        }
        // Lookups made here count against the connect time-out, as libcurl's own do.
        looking_up += std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lookup_began);
        if (o.timeouts.connect.count() > 0) {
          if (looking_up >= o.timeouts.connect) {
            throw ClientError(ClientError::Kind::Timeout, where,
                              "Resolving timed out after " + std::to_string(looking_up.count()) + " milliseconds")
                .with_transport(ClientError::Transport::ConnectTimeout);
          }
          curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((o.timeouts.connect - looking_up).count()));
        }
        known = addresses_of.emplace(endpoint.name, std::move(addresses)).first;
      }
      append(looked_up, cache_entry(endpoint, known->second));
      curl_easy_setopt(e, CURLOPT_RESOLVE, looked_up.get());
      errbuf[0] = '\0';
      rc = drive(multi, e, hop, call, cut, reason);
    }
  } catch (...) {
    give_back(multi);
    throw;
  }
  give_back(multi);

  if (hop.sink_error) std::rethrow_exception(hop.sink_error);
  if (hop.abort_kind) {
    throw ClientError(*hop.abort_kind, where, hop.abort_message)
        .with_transport(hop.abort_transport);
  }
  const bool ended_on_purpose = hop.redirect_body_cut || hop.stopped_after_headers;
  // Still no thread for libcurl's lookup (a name it files in a way not foreseen above): no
  // failure of the upstream, but work refused for want of a thread.
  if (lookup_thread_failed(rc, errbuf)) throw Error(503, kNoThreadForWork);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ended_on_purpose)) {
    if (more_addresses && !hop.connected &&
        (rc == CURLE_COULDNT_CONNECT || rc == CURLE_OPERATION_TIMEDOUT)) {
      return HopEnd::NextAddress;
    }
    std::string message = errbuf[0] != '\0' ? std::string(errbuf) : reason;
    if (message.empty()) message = curl_easy_strerror(rc);
    ClientError::Transport transport = transport_of(rc, hop.connected);
    long os_errno = 0;
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
    const bool access_denied = rc == CURLE_COULDNT_CONNECT && (os_errno == EACCES || os_errno == EPERM);
    long connect_code = 0;
    curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    if (connect_code >= 300 ||
        (route.via_proxy && !hop.connected && transport == ClientError::Transport::ConnectError &&
         !access_denied)) {
      transport = ClientError::Transport::ProxyError;
    }
    throw ClientError(kind_of(rc), where, message).with_transport(transport, access_denied);
  }

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  response.headers.clear();
  for (auto& [name, value] : hop.headers) response.headers.add(std::move(name), std::move(value));
  response.body = std::move(hop.body);
  response.reason = hop.reason.empty() ? std::string(standard_reason(response.status))
                                       : std::move(hop.reason);
  response.url = out.url;
  if (hop.disposition == Disposition::Discard) {
    const char* location = nullptr;
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
    // Resolved against the hop's URL by libcurl; an unusable Location fails below. libcurl
    // resolves it only for a transfer that ended well, so a cut body resolves it here.
    if (location != nullptr) {
      response.url = location;
    } else if (hop.redirect_body_cut) {
      response.url = resolve_reference(out.url, response.headers.value_or("location", ""));
    } else {
      response.url.clear();
    }
  }
  return HopEnd::Done;
}

ClientResponse Client::Impl::perform(const Call& call) {
  const RequestOptions& o = call.options;
  refuse_unsendable_url(o.url);  // before any copy of a URL of megabytes
  if (!is_token(o.method)) {
    throw ClientError(ClientError::Kind::Other, redact_url(o.url), "invalid method");
  }
  for (const auto& [name, value] : o.headers) {
    if (!is_token(name) || !is_clean_value(value)) {
      throw ClientError(ClientError::Kind::Other, redact_url(o.url), "invalid header: " + name);
    }
  }

  if (cut.load()) throw ClientError(ClientError::Kind::Cancelled, redact_url(o.url), "cancelled");

  Outgoing out;
  out.method = o.method;
  out.url = o.url;
  out.headers = o.headers;
  if (!o.multipart.empty()) {
    out.multipart = &o.multipart;
  } else if (!o.body.empty() || o.method == "POST" || o.method == "PUT" || o.method == "PATCH") {
    out.body = &o.body;
  }

  for (int redirects = 0;; ++redirects) {
    const std::string where = redact_url(out.url);
    // A configured upstream's own address is trusted; every hop its redirects choose is not. A
    // redirect names a hop of the upstream's choosing, so one is guarded even for a request that
    // named no guard of its own.
    std::optional<UrlGuard> guard = o.guard;
    if (!guard && redirects > 0) guard = UrlGuard{server_port ? server_port() : 0};
    const bool guarded = guard.has_value();
    const auto parsed = parse_url(out.url);
    if (!parsed) {
      throw ClientError(guarded ? ClientError::Kind::Blocked : ClientError::Kind::Protocol, where,
                        "not a usable http or https URL");
    }
    out.parsed = *parsed;
    const HopRoute route = route_of(out.parsed, environment);
    std::vector<std::string> pins;
    if (guarded) {
      GuardDecision decision = route.pinned() ? check_url(*guard, out.parsed) : check_proxied_url(*guard, out.parsed);
      if (decision.outcome == GuardDecision::Outcome::Unresolved) {
        throw ClientError(ClientError::Kind::Refused, where, decision.message);
      }
      if (!decision.allowed())
        throw ClientError(ClientError::Kind::Blocked, where, decision.message);
      // Connect to what was checked, whatever the name resolves to a moment later.
      for (const auto& address : decision.addresses) {
        const bool v6 = address.find(':') != std::string::npos;
        pins.push_back("::" + (v6 ? "[" + address + "]" : address) + ":" +
                       std::to_string(decision.port));
      }
    } else if (out.parsed.scheme != "http" && out.parsed.scheme != "https") {
      throw ClientError(ClientError::Kind::Protocol, where,
                        "scheme not allowed: " + quote_outside(out.parsed.scheme, keys::Scrubber()));
    }
    if (o.https_only && out.parsed.scheme != "https") {
      throw ClientError(ClientError::Kind::Protocol, where,
                        redirects == 0 ? "only https is allowed"
                                       : "redirect to a scheme not allowed: " + quote_outside(out.parsed.scheme, keys::Scrubber()));
    }

    ClientResponse response;
    for (std::size_t i = 0;; ++i) {
      Hop hop;
      hop.follow_redirects = o.follow_redirects;
      hop.head = out.method == "HEAD";
      hop.headers_only = o.headers_only && !call.streaming;
      hop.streaming = call.streaming;
      hop.sink = call.sink;
      hop.on_head = call.streaming ? &o.on_head : nullptr;
      hop.body_cap = call.body_cap;
      hop.cancel = call.cancel;
      const std::string* pin = pins.empty() ? nullptr : &pins[i];
      const bool more = i + 1 < pins.size();
      if (run_hop(call, out, route, guarded, pin, more, hop, response) == HopEnd::Done) break;
    }
    if (!(o.follow_redirects && is_redirect_status(response.status) &&
          response.headers.has("location"))) {
      return response;
    }

    // Follow the redirect ourselves, so that every hop is checked and stripped as needed.
    if (redirects >= o.max_redirects) {
      throw ClientError(ClientError::Kind::Protocol, where,
                        "more than " + std::to_string(o.max_redirects) + " redirects");
    }
    const auto next = parse_url(response.url);
    if (!next) throw ClientError(ClientError::Kind::Protocol, where, "redirect to an unusable URL");
    if (next->scheme != "http" && next->scheme != "https") {
      throw ClientError(o.guard ? ClientError::Kind::Blocked : ClientError::Kind::Protocol, where,
                        "redirect to a scheme not allowed: " + quote_outside(next->scheme, keys::Scrubber()));
    }
    const int status = response.status;
    const bool to_get = (status == 303 && out.method != "HEAD") ||
                        (status == 302 && out.method != "HEAD") ||
                        (status == 301 && out.method == "POST");
    if (to_get) out.method = "GET";
    if (status != 307 && status != 308) {
      out.body = nullptr;
      out.multipart = nullptr;
      drop_headers(out.headers, {"content-type", "content-length", "transfer-encoding"});
    }
    if (!keeps_credentials(out.parsed, *next)) {
      std::vector<std::string_view> names = {"authorization", "cookie", "proxy-authorization"};
      for (const auto& n : o.credential_headers) names.emplace_back(n);
      drop_headers(out.headers, names);
    }
    out.url = response.url;
  }
}

Client::Client(EnvironmentLookup environment, std::function<int()> server_port) : impl_(std::make_unique<Impl>()) {
  impl_->environment = std::move(environment);
  impl_->server_port = std::move(server_port);
}

ProxyChoice proxy_from_environment(std::string_view scheme, const EnvironmentLookup& environment) {
  auto read = [&](const std::string& name) -> std::string {
    auto value = environment(name);
    return value ? *value : std::string();
  };
  const std::string lower_name = std::string(scheme) + "_proxy";
  ProxyChoice choice;
  choice.proxy = read(lower_name);
  // Like libcurl: the upper-case HTTP_PROXY may be set by a request in a CGI setting, so only
  // the lower-case name counts for http.
  if (choice.proxy.empty() && scheme != "http") choice.proxy = read(text::upper(lower_name));
  if (choice.proxy.empty()) choice.proxy = read("all_proxy");
  if (choice.proxy.empty()) choice.proxy = read("ALL_PROXY");
  choice.no_proxy = read("no_proxy");
  if (choice.no_proxy.empty()) choice.no_proxy = read("NO_PROXY");
  return choice;
}

bool bypasses_proxy(std::string_view host, std::string_view no_proxy) {
  if (text::trim(no_proxy) == "*") return true;
  std::string name = text::ascii_lower(host);
  if (name.ends_with('.')) name.pop_back();  // "example.com." is example.com
  unsigned char scratch[16];
  const bool address = inet_pton(AF_INET, name.c_str(), scratch) == 1 || inet_pton(AF_INET6, name.c_str(), scratch) == 1;
  // Entries are separated by commas or blanks.
  std::string list(no_proxy);
  std::replace_if(list.begin(), list.end(), [](char c) { return c == ' ' || c == '\t'; }, ',');
  for (const std::string& raw : text::split(list, ",")) {
    std::string_view entry = raw;
    if (entry.empty()) continue;
    if (address) {
      if (address_entry_holds(entry, name)) return true;
      continue;
    }
    if (entry.ends_with('.')) entry.remove_suffix(1);
    while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.empty()) continue;
    const std::string e = text::ascii_lower(entry);
    if (name == e || (name.size() > e.size() && text::ends_with(name, e) && name[name.size() - e.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

Client::~Client() = default;

void Client::cut_all() { impl_->cut.store(true); }

const std::atomic<bool>* Client::cut_flag() const { return &impl_->cut; }

namespace {
std::optional<Clock::time_point> deadline_of(const RequestOptions& o) {
  if (o.timeouts.total.count() <= 0) return std::nullopt;
  return Clock::now() + o.timeouts.total;
}

// An error reply may echo the key it was sent: its body is masked before any caller sees it.
// A 2xx body is the caller's data (media, URLs that may carry a key) and stays as received.
ClientResponse with_secrets_masked(ClientResponse response, const RequestOptions& options) {
  response.scrubber = sent_secrets(options);
  if ((response.status < 200 || response.status >= 300) && !response.scrubber.empty()) {
    response.body = response.scrubber.scrub(response.body);
  }
  return response;
}

}  // namespace

keys::Scrubber sent_secrets(const HeaderList& headers, const std::vector<std::string>& credential_headers) {
  keys::Scrubber scrubber;
  for (const auto& [name, value] : headers) {
    const bool authorization = iequals(name, "authorization") || iequals(name, "proxy-authorization");
    bool credential = authorization || iequals(name, "x-api-key") || iequals(name, "x-goog-api-key") ||
                      iequals(name, "api-key");
    for (const auto& extra : credential_headers) credential = credential || iequals(name, extra);
    if (authorization) {
      scrubber.add_authorization(value);
    } else if (credential) {
      scrubber.add(value);
    }
  }
  return scrubber;
}

keys::Scrubber sent_secrets(const RequestOptions& options) {
  keys::Scrubber scrubber = sent_secrets(options.headers, options.credential_headers);
  for (const auto& secret : options.secrets) scrubber.add(secret);
  return scrubber;
}

ClientResponse Client::request(const RequestOptions& options) {
  const Call call{
      options, false, nullptr, options.max_response_bytes, options.cancel, deadline_of(options)};
  return with_secrets_masked(impl_->perform(call), options);
}

ClientResponse Client::download(const RequestOptions& options, const ChunkSink& sink,
                          std::uint64_t max_bytes, const std::atomic<bool>* cancel) {
  const Call call{options,
                  true,
                  &sink,
                  max_bytes,
                  cancel != nullptr ? cancel : options.cancel,
                  deadline_of(options)};
  return with_secrets_masked(impl_->perform(call), options);
}

ClientResponse Client::get(std::string url, HeaderList headers) {
  RequestOptions o = RequestOptions::get(std::move(url));
  o.headers = std::move(headers);
  return request(o);
}

ClientResponse Client::post_json(std::string url, const Json& body, HeaderList headers) {
  RequestOptions o;
  o.method = "POST";
  o.url = std::move(url);
  o.headers = std::move(headers);
  o.json(body);
  return request(o);
}

}  // namespace morvat::http
