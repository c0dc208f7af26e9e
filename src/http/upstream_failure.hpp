#pragma once
// How a route turns an outside service's failed answer into its own reply. Every route takes this
// one way, so that no status of an outside service reads as ours (a redirect without its
// Location, a cache hit without a body, a success, a code no client knows) and no reply repeats
// more than a short head of what the service said, its keys masked.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/scrubber.hpp"

namespace morvat::http {

// Code points of outside text a reply quotes at most.
inline constexpr std::size_t kOutsideQuoteChars = 300;

// The status a route answers for an outside service's failed answer: its own when it is 400-599,
// else 502 (a 3xx that was not followed, a 2xx that failed otherwise, codes past 599).
int upstream_failure_status(int upstream_status);

// The status a relay answers with for an answer it hands back as it came (a proxy, a sign-out):
// a success (2xx) and a failure (400-599) as they are, anything else 502.
int relayed_status(int upstream_status);

// The first kOutsideQuoteChars code points of an outside text with the sent keys masked. Only
// that head is read and copied, however long the text is.
std::string quote_outside(std::string_view outside_text, const keys::Scrubber& scrubber);

enum class OutsideDetail {
  Text,           // prefix + the quoted head
  JsonWhenShort,  // the answer's own JSON value, keys masked, when its text fits the quote whole
};

// The failure a route raises for an outside answer: upstream_failure_status(status) and the
// detail `prefix` + quote_outside(outside_text). `prefix` is this program's own wording (a
// friendly text alone, with an empty outside text, is fine). With JsonWhenShort and no prefix, a
// short JSON answer stays the detail as a value, as routes that document the answer as their
// detail relay it.
Error upstream_failure(int status, std::string_view prefix, std::string_view outside_text,
                       const keys::Scrubber& scrubber, OutsideDetail form = OutsideDetail::Text);

}  // namespace morvat::http
