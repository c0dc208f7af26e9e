#pragma once
// RunningHub's classic task API as every caller uses it: the URL below the stored RunningHub
// entry's base URL, the classic headers, the key also carried as `apiKey`, compact UTF-8 bodies,
// and one reading of a reply (decode, then status, then the envelope's `code`). Text quoted from
// a reply has the key sent replaced by its masked form.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/scrubber.hpp"
#include "http/client.hpp"
#include "runninghub/context.hpp"

namespace morvat::runninghub {

// How a caller reports the failures of one exchange.
struct ClassicReading {
  std::string transport_prefix;  // before the failure's text: 502 for transport and decoding failures
  std::uint64_t answer_bytes = http::kControlAnswerBytes;  // the reply's bounds, by what it is
  std::size_t answer_values = http::kControlAnswerValues;
  // What the reply is, for the refusal of one past its bounds: 502 "RunningHub 返回的<document>过大：
  // 超过 64 MiB" (or "…个值", counted before it is parsed).
  std::string document = "回答";
};

// One exchange: the RunningHub entry, the key chosen for it and the masking of that key.
class ClassicCall {
 public:
  // Looks up the entry and its key (the wallet key when asked for and set); the 400s of a
  // missing or disabled entry or a missing key pass through.
  ClassicCall(const Context& ctx, bool use_wallet);
  // The same for an entry the caller holds (the runs receive theirs from image generation).
  ClassicCall(const Context& ctx, Json provider, bool use_wallet);

  const std::string& api_key() const { return key_; }
  const Json& provider() const { return provider_; }
  // The absolute URL of `path` ("/task/openapi/create") below the entry's base URL.
  std::string url(std::string_view path) const;

  // POSTs `body` as compact JSON and reads the reply: 502 with the prefix for a failed exchange
  // or a body that is not JSON, 502 with the refusal above for one past its bounds; a status outside 2xx fails through http::upstream_failure with
  // the head of the reply's JSON text.
  // Returns the decoded reply (key masked).
  Json post(std::string_view path, const Json& body, const http::Timeouts& timeouts, bool follow_redirects,
            const ClassicReading& reading) const;
  // The same for a GET of an absolute URL with the classic headers (no JSON body).
  Json get(const std::string& url, const http::Timeouts& timeouts, const ClassicReading& reading) const;
  // The same for a multipart form (no JSON Content-Type: the form's own with its boundary stands).
  Json post_form(std::string_view path, std::vector<http::MultipartPart> parts, const http::Timeouts& timeouts,
                 const ClassicReading& reading) const;

  // One exchange as it is, for callers with a reading of their own: the classic headers (a JSON
  // Content-Type only for a POST without a form) and the cancel flag added; the client's errors
  // pass through and no status is tested.
  http::ClientResponse send(http::RequestOptions options) const;

  // Outside text as a reply quotes it (http::quote_outside): its head, the key masked.
  std::string quote(std::string_view text) const;
  Json masked(const Json& value) const;

 private:
  Json read(const http::RequestOptions& options, const ClassicReading& reading) const;

  const Context& ctx_;
  bool use_wallet_;
  Json provider_;
  std::string key_;
  keys::Scrubber scrubber_;
};

// The envelope's `code` means success: the number 0 or the text "0".
bool runninghub_classic_ok(const Json& reply);
// The task state of an outputs reply: "SUCCESS" (0), "RUNNING" (804), "QUEUED" (813), "FAILED"
// (805), each as number or text; "UNKNOWN" for any other code, none, or a reply that is no object.
std::string runninghub_task_state(const Json& reply);
// A reply written out for an error text: a text as it is, anything else as JSON text; its head
// (http::kOutsideQuoteChars code points) only.
std::string runninghub_reply_text(const Json& reply);
// The text of a refused reply: the head of its `msg` when that is set, else `fallback` (the
// caller's own text, which may quote runninghub_reply_text).
std::string runninghub_refusal_text(const Json& reply, std::string fallback);

}  // namespace morvat::runninghub
