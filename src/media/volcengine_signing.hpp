#pragma once
// Volcano Engine's OpenAPI request signature V4 (HMAC-SHA256) for the one request shape the asset
// actions use: POST "/" with the query Action and Version, a JSON body and four signed headers.
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/time.hpp"

namespace morvat::media {

inline constexpr std::string_view kVolcengineArkAssetService = "ark";
inline constexpr std::string_view kVolcengineArkAssetRegion = "cn-beijing";
inline constexpr std::string_view kVolcengineArkAssetVersion = "2024-01-01";

// Percent-encoding of the signed query: only ASCII letters, digits and "-", ".", "_", "~" stay.
std::string volcengine_query_encode(std::string_view value);

// HMAC-SHA256 of `message` under `key`, 32 raw bytes.
std::string volc_hmac(std::string_view key, std::string_view message);

struct VolcengineSignScope {
  std::string_view service = kVolcengineArkAssetService;
  std::string_view region = kVolcengineArkAssetRegion;
  std::string_view version = kVolcengineArkAssetVersion;
};

// The five headers, in order: Content-Type ("application/json"), Host, X-Date (`now` in UTC as
// YYYYMMDDTHHMMSSZ), X-Content-Sha256 (hex SHA-256 of `body`) and Authorization. `body` is the
// exact text that is sent. Checks nothing and sends nothing.
HeaderList volcengine_sign_v4_headers(std::string_view access_key, std::string_view secret_key,
                                      std::string_view action, std::string_view body, std::string_view host,
                                      timeutil::Clock::time_point now, const VolcengineSignScope& scope = {});

}  // namespace morvat::media
