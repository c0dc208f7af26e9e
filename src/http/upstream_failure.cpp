/*
 * Turns an outside service's answer into a status and an Error of this program: the status is
 * narrowed first, then the text passes the scrubber, as a quote or as parsed JSON, before it
 * becomes the detail.
 */
#include "http/upstream_failure.hpp"

#include <exception>

#include "core/json.hpp"
#include "core/text.hpp"

namespace morvat::http {

int upstream_failure_status(int upstream_status) {
  return upstream_status >= 400 && upstream_status <= 599 ? upstream_status : 502;
}

// 204 and 404 pass unchanged, while 304 becomes 502.
int relayed_status(int upstream_status) {
  return upstream_status >= 200 && upstream_status <= 299 ? upstream_status : upstream_failure_status(upstream_status);
}

std::string quote_outside(std::string_view outside_text, const keys::Scrubber& scrubber) {
  return scrubber.quote(outside_text, kOutsideQuoteChars);
}

Error upstream_failure(int status, std::string_view prefix, std::string_view outside_text,
                       const keys::Scrubber& scrubber, OutsideDetail form) {
  const int answered = upstream_failure_status(status);
  if (form == OutsideDetail::JsonWhenShort && prefix.empty()) {
    const std::string quoted = quote_outside(outside_text, scrubber);
    // Whole: the quote took all of it (a masked key may make it longer, never a cut one).
    if (outside_text.size() <= 4 * kOutsideQuoteChars && text::cp_length(outside_text) <= kOutsideQuoteChars) {
      // A UTF-8 code point takes at most four bytes, so text over 1200 bytes cannot fit 300 code
      // points and is ruled out before any counting.
      try {
        return Error(answered, scrubber.scrub_json(json::parse(outside_text)));
      } catch (const std::exception&) {
      }
    }
    // Reached by text that is too long or does not parse as JSON.
    return Error(answered, quoted);
  }
  std::string detail(prefix);
  if (!outside_text.empty()) detail += quote_outside(outside_text, scrubber);
  return Error(answered, std::move(detail));
}

}  // namespace morvat::http
