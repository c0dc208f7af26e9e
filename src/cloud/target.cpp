/*
 * Decides whether a request path may go to the cloud and builds its URL: leading slashes are
 * stripped, the rest is checked against the allow list, and the very string that passed is encoded
 * onto the base.
 */
#include "cloud/target.hpp"

#include "core/error.hpp"
#include "core/text.hpp"

namespace morvat::cloud {

std::string_view normalized_cloud_path(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

bool commercial_path_allowed(std::string_view normalized) {
  for (unsigned char c : normalized) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  for (const std::string& segment : text::split(normalized, "/")) {
    if (segment == "..") return false;
  }
  for (std::string_view prefix : kCommercialAllowedPrefixes) {
    if (normalized == prefix) return true;
    // A "/" must follow the prefix: "video/1" passes through "video", while "videos" matches
    // nothing. The size test comes first so that the index stays in range.
    if (normalized.size() > prefix.size() && normalized.starts_with(prefix) &&
        normalized[prefix.size()] == '/') {
      return true;
    }
  }
  return false;
}

std::string commercial_proxy_target(std::string_view path, std::string_view base) {
  const std::string_view normalized = normalized_cloud_path(path);
  if (!commercial_path_allowed(normalized)) throw Error(403, std::string(kPathRefused));
  // pchar: unreserved, sub-delims, ":" and "@" stay; "/" separates the checked segments.
  return std::string(base) + "/" + text::percent_encode(normalized, "/!$&'()*+,;=:@");
}

}  // namespace morvat::cloud
