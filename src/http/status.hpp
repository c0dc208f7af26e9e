#pragma once
// The standard reason phrases of HTTP status codes (RFC 9110 and the registered extensions).
#include <string_view>

namespace morvat::http {

// "Not Found" for 404; the empty text for a code without a registered phrase.
std::string_view standard_reason(int status);

}  // namespace morvat::http
