#pragma once
// The cloud's payment configuration reduced to what the front end shows: three channels
// (wechat, alipay, bank_transfer), each with exactly seven cleaned members. Nothing else of the
// cloud's answer reaches the browser; no value can be a script link, a path that climbs out of
// the site, or an over-long or multi-line text.
#include <cstddef>
#include <string>

#include "core/json.hpp"

namespace morvat::cloud {

// `payload`: the cloud's answer when it is a JSON value (anything but an object, or nullptr,
// gives three disabled channels with empty texts).
Json client_safe_payment_config(const Json* payload);

// Trimmed text of at most `limit` characters without control characters, else "".
std::string client_safe_payment_text(const Json* value, std::size_t limit = 160);
// A link within the site (no ".." piece, no backslash) or an absolute http(s) URL with a host,
// at most 2048 characters, else "".
std::string client_safe_payment_qr_url(const Json* value);

}  // namespace morvat::cloud
