#pragma once
// The answer to a cloud failure (status 400 or more, or any other that is no success: a redirect,
// a code past 599, answered as 502 or its 503) in terms the front end's failover acts on:
// a JSON object failure keeps the cloud's members and gains the failure fields it lacks; any
// other body is replaced by a fixed answer. Every failure is logged with the cloud's text masked
// and cut to 600 characters.
#include <string>
#include <string_view>

#include "cloud/proxy_log.hpp"
#include "core/json.hpp"
#include "http/response.hpp"

namespace morvat::cloud {

// The failure classes the front end may fail over on without asking the user.
bool failover_eligible(const Json& failure_class);

// The cloud's text as the log may hold it: members whose names hold token, secret, password,
// passwd, authorization, cookie, an api-key form, credential or input (any case) become "***"
// at every depth, then the secret masking with a cut at `limit`.
std::string masked_detail(const Json& value, std::size_t limit = 600);

// A failure object of the cloud as a reply shows it: every member kept, each text by its head
// (http::quote_outside).
Json failure_payload_shown(Json payload);

http::Response commercial_proxy_failure_reply(std::string_view normalized_path, int status,
                                              std::string_view body, ProxyLog& log);

}  // namespace morvat::cloud
