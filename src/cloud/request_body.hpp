#pragma once
// The check of a POST body before it goes to the cloud: only a UTF-8 JSON object sent as JSON is
// forwarded, as a fresh compact encoding of what was parsed (never the bytes as received); a
// login's `device` member that is not an object is dropped. Each decision is logged without
// the body's values.
#include <optional>
#include <string>
#include <string_view>

#include "cloud/proxy_log.hpp"
#include "http/response.hpp"

namespace morvat::cloud {

// Exactly one of the two is set.
struct ProxyBody {
  std::optional<std::string> forward;     // compact UTF-8 JSON of the object
  std::optional<http::Response> refusal;  // 415 or 400 {"error", "code"}
  Json object;                            // what `forward` encodes (for the pre-send record)
};

ProxyBody commercial_proxy_json_body(std::string_view path, std::string_view body,
                                     std::string_view content_type, ProxyLog& log);

// The header sent with every forwarded body.
inline constexpr std::string_view kForwardContentType = "application/json; charset=utf-8";

// The fields of the record written just before a forwarded body is sent: sizes, member names,
// the capability words and the SHA-256 of exactly the bytes sent.
// `object` is what `forward` encodes.
LogFields pre_send_fields(std::string_view normalized_path, const Json& object,
                          std::string_view forward);

}  // namespace morvat::cloud
