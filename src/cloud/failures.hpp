#pragma once
// Names for what goes wrong between this program and the cloud account service: the transport
// code when no answer came, the failure class of a cloud failure answer, and the user text of a
// class. Pure functions; none of them fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "http/client.hpp"

namespace morvat::cloud {

// "CLOUD_CONNECT_TIMEOUT", "CLOUD_READ_TIMEOUT", "CLOUD_WRITE_TIMEOUT", "CLOUD_POOL_TIMEOUT",
// "CLOUD_PROXY_ERROR", "CLOUD_REMOTE_PROTOCOL_ERROR", "CLOUD_CONNECTION_BLOCKED" (the system
// refused the connect), "CLOUD_CONNECTION_REFUSED" (any other connect failure), else
// "CLOUD_UNAVAILABLE".
std::string classify_cloud_transport_error(const http::ClientError& error);

// The class of a cloud failure answer from its status, an error code already taken from it, a
// message text and its decoded body (anything but an object counts as an empty object).
// `http_status` may be any value: a status member of the body wins when set, and what does not
// convert counts as 0.
std::string classify_provider_failure(const Json& http_status = 0, std::string_view error_code = {},
                                      std::string_view detail = {}, const Json* payload = nullptr);

// The short text the front end shows for a class; unknown classes get the general text.
std::string provider_failure_user_message(std::string_view failure_class);

// A value as an integer the way the cloud's statuses are read: numbers lose their fraction,
// texts that are an integer numeral (blanks and a sign allowed) count, true is 1; anything
// else gives nullopt. Values beyond 64 bits saturate.
std::optional<std::int64_t> integer_of(const Json& value);

// The text form used to compare cloud values: "" for unset values (null, false, 0, "", [] and
// {}), a text unchanged, a number in decimal, lists and objects as JSON text with UTF-8 kept.
std::string compare_text(const Json& value);

}  // namespace morvat::cloud
