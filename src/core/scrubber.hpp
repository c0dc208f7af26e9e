#pragma once
// The one masking of sent keys in quoted upstream text. An outside service may echo the key it
// was sent ("Incorrect API key provided: Bearer sk-..."); every text quoted from such a reply into
// a route's answer, an event, a trace or a log passes through the Scrubber of the call, built from
// the secrets that call sent (headers, body, query), which replaces each by keys::mask_secret.
//
// Unlike redact::redact_secrets (patterns that look like secrets, for logs), this masks exactly
// what was sent, wherever it stands in the text, and changes nothing else.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace morvat::keys {

class Scrubber {
 public:
  // A shorter key (without its scheme word) is never masked, in no form: it would mangle ordinary
  // words of the answer, and real keys are far longer.
  static constexpr std::size_t kMinLength = 8;

  Scrubber() = default;

  // A key as it was sent: masked as given (trimmed) and without a leading "Bearer" word.
  Scrubber& add(std::string_view secret);
  // The value of an Authorization-like header: as given and without its first word (any scheme:
  // "Bearer", "Basic", "Token", ...).
  Scrubber& add_authorization(std::string_view value);
  // Every secret of `other`.
  Scrubber& add(const Scrubber& other);

  // True when nothing would be masked.
  bool empty() const { return forms_.empty(); }

  // The text with every sent secret (also in its JSON-escaped forms) replaced by its masked form;
  // anything else unchanged. Never throws for any text.
  std::string scrub(std::string_view text) const;
  // The same for every string of a JSON value, member names included.
  Json scrub_json(const Json& value) const;
  // The first `max_chars` code points of the scrubbed text.
  std::string quote(std::string_view text, std::size_t max_chars) const;
  // The error with its detail scrubbed (status and headers kept); nullopt when its detail holds
  // nothing to mask, so the caller rethrows the original (of whatever subtype) unchanged.
  std::optional<Error> scrubbed(const Error& error) const;

 private:
  struct Form {
    std::string text;
    std::string mask;
  };
  void add_form(std::string_view text, const std::string& mask);
  // `sent` (the value as it went out) and `key` (the same without its scheme word).
  void add_key(std::string_view sent, std::string_view key);

  std::vector<Form> forms_;  // longest first, so a key is masked before the token inside it
};

}  // namespace morvat::keys
