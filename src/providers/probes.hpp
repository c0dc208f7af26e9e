#pragma once
// The endpoint probes of the provider settings page. Each sends its requests through the
// caller's session, turns every HTTP answer into a verdict with a Chinese reason, and lets a
// transport failure (http::ClientError) through to the caller, which words its own reply.
//
// - The task probe asks Ark's task query for a task that cannot exist; the bearer probe posts an
//   empty chat request to the OpenAI-compatible root. Neither submits any work.
// - The model-list probe asks the OpenAI-compatible model list and returns the catalog.
// - The Ark detection runs the task probe, then the bearer probe.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/memory_return.hpp"
#include "core/scrubber.hpp"
#include "helpers/protocols.hpp"
#include "http/client.hpp"
#include "http/upstream_failure.hpp"
#include "providers/options.hpp"

namespace morvat::providers {

// One test's client: redirects are not followed (a redirect is itself the answer), every phase
// (connect, each read, each write) has the same time-out and there is no overall deadline. Text
// quoted from an upstream passes through scrub(), which masks the key the session sends. After
// an answer of 4 MiB or more, the heap's free pages go back to the system when the session ends
// (declare what holds the answer after the session).
class UpstreamSession {
 public:
  // `guard`: every URL sent to is checked first (http::ClientError Blocked when refused).
  UpstreamSession(http::Client& client, std::chrono::milliseconds phase_timeout, std::string key,
                  const std::atomic<bool>* cancel = nullptr, std::optional<http::UrlGuard> guard = std::nullopt);

  http::ClientResponse get(const std::string& url, http::HeaderList headers);
  // A model list: an answer past kModelListMaxBytes ends the read (http::ClientError TooLarge).
  http::ClientResponse get_model_list(const std::string& url, http::HeaderList headers);
  http::ClientResponse post_json(const std::string& url, http::HeaderList headers, const Json& body);

  // The masking of the key this session sends (as typed and without a "Bearer" word).
  const keys::Scrubber& scrubber() const { return scrubber_; }
  std::string scrub(std::string_view text) const { return scrubber_.scrub(text); }
  Json scrub_json(const Json& value) const { return scrubber_.scrub_json(value); }
  // Outside text as a reply quotes it (http::quote_outside): its head, the key masked.
  std::string quote(std::string_view text) const { return http::quote_outside(text, scrubber_); }
  // The body as a JSON value: parsed and scrubbed; {} for an empty body; else its quoted head
  // (quote). `parsed` tells which.
  Json body_value(std::string_view body, bool* parsed = nullptr) const;
  // The body parsed as JSON, unscrubbed, for decisions; nullopt when it is not JSON.
  static std::optional<Json> parse_body(std::string_view body);

 private:
  http::ClientResponse send(http::RequestOptions options);

  memory::ReturnAfterLarge return_pages_;  // first, so that it goes last
  http::Client& client_;
  std::chrono::milliseconds timeout_;
  keys::Scrubber scrubber_;
  const std::atomic<bool>* cancel_;
  std::optional<http::UrlGuard> guard_;
};

// Whether a client failure is a model list's answer passing kModelListMaxBytes.
bool model_list_too_large(const http::ClientError& error);

// A verdict and its details: status (0 when nothing was sent), message, raw (absent when nothing
// was sent) and, for a usable model list, the catalog.
struct ProbeResult {
  bool ok = false;
  Json details = Json::object();

  int status() const;
  std::string message() const;
};

ProbeResult probe_volcengine_task_endpoint(UpstreamSession& session, std::string_view base_url,
                                           std::string_view api_key);
ProbeResult probe_openai_compat_bearer_endpoint(UpstreamSession& session, std::string_view base_url,
                                                std::string_view api_key);
// `base_url` trimmed, without trailing "/"; the Agnes host may add its default video model.
ProbeResult probe_openai_models_endpoint(UpstreamSession& session, std::string_view base_url,
                                         std::string_view api_key, const ProviderOptions& options);
ProbeResult probe_volcengine_auto_detect(UpstreamSession& session, std::string_view base_url,
                                         std::string_view api_key);

// 301, 302, 303, 307, 308.
bool is_redirect_status(int status);
// "：" + the Location header when it has a non-empty one, else "" (scrubbed).
std::string location_suffix(const UpstreamSession& session, const http::ClientResponse& response);

}  // namespace morvat::providers
