#pragma once
// The one way this program talks to outside services (AI gateways, ComfyUI, RunningHub, media
// downloads). libcurl stays inside client.cpp.
//
//   http::Client client;                                     // one per App, thread-safe
//   auto r = client.request(http::RequestOptions::post_json(url, body).header("Authorization", k));
//   http::raise_for_status(r);                               // statuses >= 400 are not thrown
//   Json doc = r.json();
//
// Rules every call gets: http and https only (redirects too), TLS always verified, proxies from
// the environment (http_proxy, https_proxy, all_proxy, no_proxy, read the way libcurl reads them,
// from the program's environment when one is given), gzip/deflate accepted and decoded, and
// credentials (Authorization, Cookie, Proxy-Authorization and the caller's `credential_headers`)
// never sent to another host after a redirect. Redirects are followed hop by hop by this client,
// and every hop a redirect names is checked by the UrlGuard (see Client's constructor).
// An answer is read up to a bound by what it is (http/answer_bounds.hpp): a call that names none
// gets a control answer's (4 MiB). A URL and a message an error carries are cut short, so an
// outside text of megabytes is never copied into errors and log lines.
// libcurl looks each name up on a thread it starts; when none can be started, the name is looked
// up on the calling thread instead (resolve_host) and the call goes on. Should libcurl still find
// no thread for a lookup, the call is refused as work without a thread, http::Error 503
// kNoThreadForWork, never a ClientError: the upstream did nothing wrong.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/scrubber.hpp"
#include "http/answer_bounds.hpp"
#include "http/error.hpp"
#include "http/url.hpp"
#include "http/url_guard.hpp"

namespace morvat::http {

// Response headers in arrival order; names compare without regard to case; repeats are kept.
class ResponseHeaders {
 public:
  using Item = std::pair<std::string, std::string>;

  void add(std::string name, std::string value) {
    items_.emplace_back(std::move(name), std::move(value));
  }
  void clear() { items_.clear(); }
  // The first value under `name`, or nullopt.
  std::optional<std::string> get(std::string_view name) const;
  std::string value_or(std::string_view name, std::string_view fallback) const;
  std::vector<std::string> get_all(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  const std::vector<Item>& items() const { return items_; }

 private:
  std::vector<Item> items_;
};

struct ClientResponse {
  int status = 0;
  ResponseHeaders headers;
  std::string body;  // decoded; for download(), only an error reply's body (see there)
  std::string url;   // the final URL after redirects (unredacted: the caller's own data)
  // The reason phrase of the status line; the standard phrase when the reply had none (as over
  // HTTP/2), empty for a code without one.
  std::string reason;
  // Masks every secret the request sent (its credential headers and RequestOptions::secrets).
  // The client has applied it to the body of every reply outside 2xx (so raise_for_status and
  // ClientError::body() quote no key); a caller that quotes a 2xx body, or a text taken from
  // one, passes it through scrub().
  keys::Scrubber scrubber;

  std::string scrub(std::string_view text) const { return scrubber.scrub(text); }
  bool ok() const { return status >= 200 && status < 400; }
  // A control answer's document (TooManyValues past kControlAnswerValues); Protocol if no JSON.
  Json json() const;
};

class ClientError : public std::runtime_error {
 public:
  enum class Kind {
    Refused,    // connection refused, host not found, nothing listening
    Timeout,    // connect, read/idle, write or whole-request time-out
    TooLarge,   // the body passed the byte cap (counted after decoding)
    Cancelled,  // the cancel flag was set
    Blocked,    // the URL guard refused the URL or a redirect hop
    Protocol,   // bad reply, TLS failure, bad redirect, scheme not allowed, not JSON
    Status,     // raised by raise_for_status for a status >= 400
    Other,
  };

  // What failed on the wire, finer than the kind; None for failures that are no transport
  // failure (an unusable URL, a body that cannot be decoded, the guard, a cancel, a status).
  enum class Transport {
    None,
    ConnectTimeout,       // the connection was not set up in time
    ReadTimeout,          // nothing received for the read time-out
    WriteTimeout,         // no progress sending for the write time-out
    PoolTimeout,          // no connection became free in time (this client never waits for one)
    ConnectError,         // connecting failed: refused, unreachable, name unknown, TLS set-up
    ReadError,            // receiving failed (connection reset)
    WriteError,           // sending failed
    RemoteProtocolError,  // the peer broke HTTP (closed without an answer, malformed answer)
    ProxyError,           // the outbound proxy could not be reached or refused the tunnel
  };

  // `url` is kept redacted and cut (redact_url), `message` cut to kErrorMessageChars code points.
  ClientError(Kind kind, std::string_view url, std::string message, int status = 0,
              std::string body = {});
  // Sets the transport failure; `access_denied`: connecting was refused by this machine's own
  // system (EACCES, EPERM: a firewall rule or a sandbox), not by the peer.
  ClientError& with_transport(Transport transport, bool access_denied = false) {
    transport_ = transport;
    access_denied_ = access_denied;
    return *this;
  }

  Kind kind() const noexcept { return kind_; }
  Transport transport() const noexcept { return transport_; }
  bool access_denied() const noexcept { return access_denied_; }
  const std::string& url() const noexcept { return url_; }          // redacted
  const std::string& message() const noexcept { return message_; }  // without kind and URL
  int status() const noexcept { return status_; }                   // Status kind only
  const std::string& body() const noexcept { return body_; }        // Status kind: reply body (cut)

 private:
  ClientError(Kind kind, std::string url, std::string message, int status, std::string body, int);

  Kind kind_;
  std::string url_;
  std::string message_;
  int status_;
  std::string body_;
  Transport transport_ = Transport::None;
  bool access_denied_ = false;
};

// The code points of a message a ClientError keeps (an outside text is cut there).
inline constexpr std::size_t kErrorMessageChars = 1000;

// libcurl's limit for a URL (8 MB); a longer one cannot be sent.
inline constexpr std::size_t kMaxUrlBytes = 8'000'000;
// Throws ClientError (Protocol) "URL longer than the HTTP client accepts" for a URL past
// kMaxUrlBytes. Every request checks it before it copies the URL; a caller holding a URL an
// outside answer named (megabytes, maybe) asks it before building the request.
void refuse_unsendable_url(std::string_view url);

const char* to_string(ClientError::Kind kind);
// "ConnectTimeout", "ReadTimeout", ...; "" for None.
const char* to_string(ClientError::Transport transport);
// The failure's name for logs: the transport failure's name, else the kind's ("Refused",
// "Timeout", "TooLarge", "Cancelled", "Blocked", "Protocol", "Status", "Other").
std::string type_name(const ClientError& error);

// Throws ClientError (Status) when the status is 400 or more; keeps up to 4 KiB of the body.
void raise_for_status(const ClientResponse& response);

struct MultipartPart {
  std::string name;
  std::string data;
  std::string filename;      // empty: a plain form field
  std::string content_type;  // empty: none sent
  // Non-empty: the content is this file, read from disk while it is sent (and read again when a
  // 307 or 308 redirect repeats the body), never held in memory; `data` is ignored.
  std::filesystem::path file = {};
  // Non-empty (and no file): the content is this memory, sent without a copy; it must stay valid
  // until the request returns. `data` is ignored.
  std::string_view view = {};
};

struct Timeouts {
  std::chrono::milliseconds connect{10'000};  // name resolution, TCP and TLS set-up
  std::chrono::milliseconds read{60'000};     // longest wait for the next received byte
  std::chrono::milliseconds write{60'000};    // longest stall while sending the body
  std::chrono::milliseconds total{0};         // the whole request with all hops; 0: no limit
};

struct RequestOptions {
  std::string method = "GET";
  std::string url;
  HeaderList headers;                    // sent in this order; repeats allowed
  std::string body;                      // bytes; sent for POST/PUT/PATCH or when non-empty
  std::vector<MultipartPart> multipart;  // non-empty: a multipart/form-data body instead
  Timeouts timeouts;
  bool follow_redirects = true;
  int max_redirects = 10;
  // Every hop opens a new connection and closes it afterwards: a retry after a broken TLS
  // session never meets that connection again.
  bool fresh_connection = false;
  // A hop whose method is not idempotent (POST, PATCH, ...) goes out on a new connection, never
  // on a kept one: libcurl sends a request again by itself when a kept connection turns out dead
  // before any answer, and such a request must reach the service at most once. True: the caller
  // knows sending it twice does no harm (a query), so it may use a kept connection.
  bool may_repeat = false;
  // More header names that carry credentials (e.g. "x-api-key"), dropped like Authorization when
  // a redirect leaves the original scheme, host and port.
  std::vector<std::string> credential_headers;
  // Secrets the request carries outside its credential headers (a key in the JSON body, a form
  // field or the query): masked like the headers' values in what the reply quotes.
  std::vector<std::string> secrets;
  // Set for URLs that clients or outside answers name; checked at the start and at every
  // redirect hop. Without it the URL is a configured upstream's own address and goes where it
  // says; the hops its redirects choose are still checked (see Client's constructor). A hop
  // sent straight to its host (or through a SOCKS proxy handed addresses) connects only to the
  // addresses that passed; a hop through a proxy that resolves the name is sent to the proxy as
  // usual, with the checks of the URL alone (check_proxied_url).
  std::optional<UrlGuard> guard;
  // request(): the decoded body's bound (TooLarge past it). A control answer's unless the call
  // names the kind of answer it expects (http/answer_bounds.hpp).
  std::uint64_t max_response_bytes = kControlAnswerBytes;
  const std::atomic<bool>* cancel = nullptr;        // request(): aborts when set (Cancelled)
  // request(): the call ends once the final reply's status line and headers are in; its body is
  // never read (a reply that stalls after its headers costs nothing). The method is unchanged.
  bool headers_only = false;
  // Every hop, the first included, must be https (Protocol otherwise, before anything is sent).
  bool https_only = false;
  // Certificate authorities to trust instead of the system's (a PEM file); empty: the system's.
  std::string ca_file;
  // False: no Accept-Encoding is sent and a body comes exactly as the server sends it (not
  // decoded), so its Content-Length stays true for what is received.
  bool accept_encoding = true;
  // download(): called once with the final reply's status and headers when that reply is
  // streamed (2xx), before its first body byte. Throwing aborts the transfer and is rethrown.
  std::function<void(int status, const ResponseHeaders& headers)> on_head;

  static RequestOptions get(std::string url);
  static RequestOptions post_json(std::string url, const Json& body);
  RequestOptions& header(std::string name, std::string value);
  // Body as compact UTF-8 JSON with "Content-Type: application/json" (replacing one set before).
  RequestOptions& json(const Json& body);
};

// The masking of everything `options` sends as a secret: the values of Authorization,
// Proxy-Authorization, x-api-key, x-goog-api-key, api-key and the `credential_headers` (each also
// without its scheme word), and `secrets`.
keys::Scrubber sent_secrets(const RequestOptions& options);
keys::Scrubber sent_secrets(const HeaderList& headers, const std::vector<std::string>& credential_headers = {});

// Receives the body of a download in pieces; throwing aborts the transfer and is rethrown.
using ChunkSink = std::function<void(std::string_view chunk)>;

// Reads one variable of the program's environment (nullopt: unset).
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

class Client {
 public:
  // `environment` is where proxy settings are read at each request; without it libcurl reads the
  // process environment. `server_port` gives this server's listening port when a redirect is met:
  // every redirect hop of a request without a guard of its own is checked by the UrlGuard with it
  // (none: link-local addresses only), since a redirect names a hop the upstream chose.
  explicit Client(EnvironmentLookup environment = {}, std::function<int()> server_port = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and returns the reply with its whole body. Transport failures throw
  // ClientError; statuses >= 400 do not (see raise_for_status).
  ClientResponse request(const RequestOptions& options);

  // Streams the body of a 2xx reply to `sink`. More than `max_bytes` decoded bytes throw
  // TooLarge, a set `cancel` flag throws Cancelled (both abort the transfer). Any other reply is
  // not streamed: its body (up to 64 KiB) comes back in ClientResponse::body, so an error page never
  // lands in the caller's file. After a 2xx the returned body is empty.
  ClientResponse download(const RequestOptions& options, const ChunkSink& sink, std::uint64_t max_bytes,
                    const std::atomic<bool>* cancel = nullptr);

  // Ends every call in flight, and every later one, as Cancelled: the program's stop cuts each
  // wait on an outside service, also one made without a cancel flag of its own. For good.
  void cut_all();
  // Up once cut_all() was called (for a route's refuse_if_stopping).
  const std::atomic<bool>* cut_flag() const;

  ClientResponse get(std::string url, HeaderList headers = {});
  ClientResponse post_json(std::string url, const Json& body, HeaderList headers = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The proxy for a URL of `scheme` and the hosts that bypass it, as libcurl picks them from the
// environment: "<scheme>_proxy" (for http the lower-case name only), then "<SCHEME>_PROXY", then
// all_proxy / ALL_PROXY; no_proxy / NO_PROXY. Empty texts when unset.
struct ProxyChoice {
  std::string proxy;
  std::string no_proxy;
};
ProxyChoice proxy_from_environment(std::string_view scheme, const EnvironmentLookup& environment);

// Whether a request to `host` (as Url holds it: lower case, an IPv6 literal without brackets)
// bypasses the proxy under `no_proxy`, as libcurl decides it: "*" alone bypasses every host; an
// entry (blanks and leading dots dropped) bypasses a name that is it or ends in "." and it; an
// address is bypassed by an entry of that address or by a range of it ("10.0.0.0/8", "fd00::/8").
bool bypasses_proxy(std::string_view host, std::string_view no_proxy);

}  // namespace morvat::http
