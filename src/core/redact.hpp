#pragma once
// Masking of secrets in texts that are about to be logged or stored as error details: bearer
// tokens, key and token values after their names, credentials and queries of URLs, image data
// URLs and long base64 runs; then a cut to a length limit with a note of what was cut.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvat::redact {

// In this order, each over the whole text, non-overlapping from left to right:
//  - an absolute URL (scheme "://") loses its user-info, query and fragment;
//  - "bearer" (any case, at a word start), white space and 8 or more token characters
//    (letters, digits, ".", "_", "-", "+", "/", "=") becomes the word as written and " ***";
//  - a name ending in api_key / api-key / apikey, authorization, token, secret or password (any
//    case, at a word start, so "access_token", "x-api-key" and "client_secret" count), an
//    optional '"', ":" or "=" with optional blanks, an optional '"' and 8 or more token
//    characters becomes the name as written and ": ***";
//  - "data:image/<subtype>;base64,<data>" becomes "data:image/<redacted>;base64,<redacted>";
//  - a whole-word run of 200 or more of [A-Za-z0-9+/] (up to two "=" after it) becomes
//    "<redacted-base64>".
// Invalid UTF-8 is replaced first. A result longer than `limit` code points keeps its first
// `limit` and gains "...<truncated N chars>". Never throws for any text.
std::string redact_secrets(std::string_view text, std::size_t limit = 1200);

// The same over a value's text form; missing, null, false, 0 and empty values give "".
std::string redact_secrets(const Json* value, std::size_t limit = 1200);

}  // namespace morvat::redact
