#pragma once
// One incoming HTTP request as handlers see it. Built by the server; handlers get a reference
// that stays valid until the reply has been sent (also across threads and deferred replies).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "http/headers.hpp"

namespace morvat::http {

struct Form;  // http/multipart.hpp (parse_form)

// Per-request values a handler may set (generation trace id and stage, the page's client id).
// Shared by pointer so it follows the request into a worker thread and into a deferred reply;
// one request never sees another's context.
struct Context {
  std::string trace_id;
  std::string trace_stage;
  std::string client_id;
  // The peer is this machine's loopback address (set by the server before any handler runs):
  // what a job or an adapter that trusts only the local desktop window reads.
  bool peer_is_loopback = false;
};

using QueryList = std::vector<std::pair<std::string, std::string>>;

class Request {
 public:
  Request();
  ~Request();
  // Fixed in memory: parsed forms keep views into the body.
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::string method;          // upper-case ("GET")
  std::string target;          // the request target exactly as sent ("/a%20b?x=1")
  std::string path;            // percent-decoded path, invalid UTF-8 replaced
  std::string query_string;    // raw text after "?" (may be empty)
  QueryList query;             // decoded entries in order; blank values kept
  std::vector<std::pair<std::string, std::string>> path_params;  // filled by the router
  Headers headers;
  // The raw body, read whole before the handler runs; valid as long as the request.
  std::string_view body;
  std::string peer_address;    // "127.0.0.1", "::1" (IPv4-mapped addresses shown as IPv4)
  std::uint16_t peer_port = 0;
  std::shared_ptr<Context> context = std::make_shared<Context>();

  // "http": the server speaks plain HTTP only.
  std::string_view scheme() const noexcept { return "http"; }
  // The Host header as sent ("" when missing).
  std::string host() const { return headers.get("host"); }

  // Last occurrence of a query entry, or nullptr.
  const std::string* query_value(std::string_view name) const;
  std::vector<std::string> query_values(std::string_view name) const;
  // Text of a `{name}` / `{name:path}` part of the matched pattern ("" when there is none).
  std::string path_param(std::string_view name) const;
  std::string header(std::string_view name, std::string_view fallback = {}) const {
    return headers.get(name, fallback);
  }
  // Media type of the body without parameters, lower-cased ("" when the header is missing).
  std::string content_type() const;
  // Cookies of the Cookie header(s); a repeated name keeps its first value.
  std::map<std::string, std::string> cookies() const;

  // The body as JSON (depth-capped). Throws Error 400 "There was an error parsing the body"
  // when it is not valid JSON; an empty body is an error too.
  Json json() const;
  // The same without throwing: nullopt for an empty or invalid body.
  std::optional<Json> try_json() const;

  // The body as a form (multipart/form-data or urlencoded; any other type gives an empty form).
  // Parsed once and cached. Throws Error 400 with the form parser's text when a limit is exceeded
  // or the body is malformed.
  const Form& multipart() const;

  // Parses "a=1&b=&a=2" into decoded pairs ("+" is a blank, blank values kept).
  static QueryList parse_query(std::string_view query_string);

  // Gives the request its body: an owned copy, or a view into the server's read buffer (never
  // copied) kept valid by `owner` and followed by json::kParsePadding readable bytes.
  void set_body(std::string owned);
  void set_body(std::string_view view, std::shared_ptr<const void> owner);

 private:
  std::shared_ptr<const void> body_owner_;
  mutable std::unique_ptr<Form> form_;
};

}  // namespace morvat::http
