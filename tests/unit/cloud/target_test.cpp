#include "cloud/target.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace morvat::cloud {
namespace {

constexpr const char* kBase = "https://cloud.example/api/v1";

// The URL for a path, or "403" when the path is refused.
std::string target(std::string_view path) {
  try {
    return commercial_proxy_target(path, kBase);
  } catch (const Error& e) {
    EXPECT_EQ(e.detail(), kPathRefused);
    return std::to_string(e.status());
  }
}

TEST(CommercialProxyTarget, AllowListAndDotSegments) {
  const std::string b = kBase;
  const struct {
    const char* path;
    std::string url;
  } cases[] = {
      {"auth/login", b + "/auth/login"},
      {"/auth/login", b + "/auth/login"},
      {"///auth/login", b + "/auth/login"},
      {"auth/login/", b + "/auth/login/"},
      {"auth/login/extra", b + "/auth/login/extra"},
      {"auth/verify/email/request", b + "/auth/verify/email/request"},
      {"video/tasks/abc/execute", b + "/video/tasks/abc/execute"},
      {"assets/a..b", b + "/assets/a..b"},
      {"assets/...", b + "/assets/..."},
      {"assets/./x", b + "/assets/./x"},
      {"auth", "403"},
      {"me", "403"},
      {"", "403"},
      {"auth/loginx", "403"},
      {"Auth/Login", "403"},
      {"assets/a/../b", "403"},
      {"assets/..", "403"},
      {"assets/a\nb", "403"},
      {"assets/a\x7f", "403"},
      // What the cloud decodes is what was checked: "%2e%2e" arrives here already decoded (and
      // is refused above as ".."); a literal "%" is sent encoded.
      {"assets/%2e%2e/x", b + "/assets/%252e%252e/x"},
      {"assets/a b?c#d", b + "/assets/a%20b%3Fc%23d"},
      {"assets/中", b + "/assets/%E4%B8%AD"},
      {"assets/a:b@c!$&'()*+,;=~_.-", b + "/assets/a:b@c!$&'()*+,;=~_.-"},
  };
  for (const auto& c : cases) EXPECT_EQ(target(c.path), c.url) << c.path;
}

TEST(CommercialProxyTarget, EveryPrefixIsReachableAndAnEmptyBaseGivesNoHost) {
  for (std::string_view prefix : kCommercialAllowedPrefixes)
    EXPECT_EQ(commercial_proxy_target(prefix, ""), "/" + std::string(prefix));
}

}  // namespace
}  // namespace morvat::cloud
