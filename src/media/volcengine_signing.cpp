/*
 * Builds the signed headers in steps that feed each other: the body's hash goes into a canonical
 * request, that request's hash into the string to sign, and a key derived from date, region and
 * service signs it. The request sent must match what is signed here byte for byte, including the
 * query and the host.
 */
#include "media/volcengine_signing.hpp"

#include "core/crypto.hpp"
#include "core/text.hpp"

namespace morvat::media {

std::string volcengine_query_encode(std::string_view value) {
  // percent_encode keeps letters, digits and "_.-~" and the `safe` characters: none here.
  return text::percent_encode(value, "");
}

std::string volc_hmac(std::string_view key, std::string_view message) { return crypto::hmac_sha256(key, message); }

HeaderList volcengine_sign_v4_headers(std::string_view access_key, std::string_view secret_key,
                                      std::string_view action, std::string_view body, std::string_view host,
                                      timeutil::Clock::time_point now, const VolcengineSignScope& scope) {
  const std::string x_date = timeutil::format_utc(now, "%Y%m%dT%H%M%SZ");
  // The credential date is cut from the same timestamp, so the two cannot disagree around
  // midnight: "20240102T030405Z" gives "20240102".
  const std::string short_date = x_date.substr(0, 8);
  const std::string payload_hash = crypto::sha256_hex(body);
  const std::string canonical_query =
      "Action=" + volcengine_query_encode(action) + "&Version=" + volcengine_query_encode(scope.version);
  // Names are lower-case and sorted, in the same order as kSignedHeaders; a header added to one
  // must be added to the other.
  const std::string canonical_headers = "content-type:application/json\nhost:" + std::string(host) +
                                        "\nx-content-sha256:" + payload_hash + "\nx-date:" + x_date + "\n";
  constexpr std::string_view kSignedHeaders = "content-type;host;x-content-sha256;x-date";
  const std::string canonical_request = "POST\n/\n" + canonical_query + "\n" + canonical_headers + "\n" +
                                        std::string(kSignedHeaders) + "\n" + payload_hash;
  const std::string credential_scope =
      short_date + "/" + std::string(scope.region) + "/" + std::string(scope.service) + "/request";
  const std::string string_to_sign =
      "HMAC-SHA256\n" + x_date + "\n" + credential_scope + "\n" + crypto::sha256_hex(canonical_request);
  // Each HMAC result is the key of the next step, so the order is fixed.
  std::string k_date = volc_hmac(secret_key, short_date);
  std::string k_region = volc_hmac(k_date, scope.region);
  std::string k_service = volc_hmac(k_region, scope.service);
  std::string k_signing = volc_hmac(k_service, "request");
  const std::string signature = crypto::to_hex(volc_hmac(k_signing, string_to_sign));
  // Wipes the derived keys once the signature exists.
  for (std::string* key : {&k_date, &k_region, &k_service, &k_signing}) crypto::cleanse(*key);
  return {
      {"Content-Type", "application/json"},
      {"Host", std::string(host)},
      {"X-Date", x_date},
      {"X-Content-Sha256", payload_hash},
      {"Authorization", "HMAC-SHA256 Credential=" + std::string(access_key) + "/" + credential_scope +
                            ", SignedHeaders=" + std::string(kSignedHeaders) + ", Signature=" + signature},
  };
}

}  // namespace morvat::media
