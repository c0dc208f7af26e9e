#pragma once
// Local copies of three small documents of the cloud service that the front end hands over and
// reads back: the support settings (with built-in defaults), the published remote
// configuration (checked and reduced to known keys) and the help center guide. Each is one JSON
// file in the application data folder: config/support_config.json, config/remote-config.json,
// help/help_center.json. The server never fetches them itself.
//
// A write that fails is answered 503 with the document's own text, so the front end never takes
// a copy for stored that is not.
#include <filesystem>

#include "core/env.hpp"
#include "core/json.hpp"
#include "diagnostics/console.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace morvat::shell {

namespace fs = std::filesystem;

// The five support keys with their defaults, in order.
Json support_config_defaults();

// Refuses (http::Error 400) a document that is not published ("Remote Config 不是 PUBLISHED
// 配置") or has no version or no configs object ("Remote Config 格式无效"); else the reduced
// document: config_manifest_version, configs, status "PUBLISHED", published_at, then the
// sections that are objects.
Json normalize_remote_config_cache(const Json& payload);

// The help center document reduced to its eight fields with defaults.
Json normalize_help_center_cache(const Json& payload);

// The route handlers. `env` gives the application data folder (read at every call); warnings
// go to `console`.
http::Response get_support_config_cache(const Environment& env);
http::Response save_support_config_cache(http::Request& request, const Environment& env,
                                         const diagnostics::LineSink& console);
http::Response get_remote_config_cache(const Environment& env);
http::Response save_remote_config_cache(http::Request& request, const Environment& env);
http::Response get_help_center_cache(const Environment& env);
http::Response save_help_center_cache(http::Request& request, const Environment& env,
                                      const diagnostics::LineSink& console);

}  // namespace morvat::shell
