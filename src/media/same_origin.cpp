#include "media/same_origin.hpp"

#include "core/error.hpp"
#include "http/security.hpp"

namespace morvat::media {

void ensure_same_origin_request(const http::Request& request) {
  const std::string expected = http::security::expected_origin(request);
  // No own origin (no Host): no page can be ours.
  if (expected.empty() || http::security::source_origin(request) != expected) {
    throw Error(403, "只允许从当前页面导入本地图片");
  }
}

}  // namespace morvat::media
