#pragma once
// The cloud paths the bridge forwards and the cloud URL of one path.
#include <array>
#include <string>
#include <string_view>

namespace morvat::cloud {

inline constexpr std::array<std::string_view, 30> kCommercialAllowedPrefixes = {
    // Sign-up, sign-in and account recovery
    "auth/register", "auth/login", "auth/logout", "auth/recovery/request", "auth/recovery/verify",
    "auth/recovery/reset", "auth/verify/email", "auth/verify/phone", "auth/verify/email/request",
    "auth/verify/phone/request",
    // The signed-in account
    "me/account", "me/credit-packages", "me/credits/ledger", "me/recharge/orders",
    "me/payment-config", "me/notifications", "me/support-config", "me/help-center", "me/usage",
    // The desktop client
    "client/installations", "client/telemetry/events", "client/usage-events",
    "client/remote-config", "config/client", "client/generate", "client/visual-fidelity",
    "client/recharge/orders",
    // Other
    "session/clear", "assets", "video"};

inline constexpr std::string_view kPathRefused = "商业客户端接口不允许访问该路径";

// The path with every leading "/" removed (nothing else changed).
std::string_view normalized_cloud_path(std::string_view path);

// True when the normalised path is an allowed prefix or lies below one ("/" follows), has no
// segment "..", and holds no control character.
bool commercial_path_allowed(std::string_view normalized);

// `base` (the API root, trailing "/" already removed), "/" and the normalised path with each
// segment percent-encoded as an RFC 3986 path segment, so the cloud decodes exactly the path that
// was checked. Throws Error 403 kPathRefused for a refused path.
std::string commercial_proxy_target(std::string_view path, std::string_view base);

}  // namespace morvat::cloud
