#pragma once
// The user's preferences: one machine-local file <app data>/preferences/user_preferences.json
// holding the front end's colour theme ("aurora-light" or "studio-gray"). Every access first
// proves the folder writable; a folder or write that fails is answered 503 "本地偏好存储不可用".
#include "core/env.hpp"
#include "core/json.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace morvat::shell {

// GET /api/user-preferences: {"theme": the stored theme, or null}.
http::Response get_user_preferences(const Environment& env);
// PUT /api/user-preferences: the body's theme, trimmed and lower-cased, stored; 400
// "不支持的主题偏好" for any other theme (nothing touched). Other stored keys are kept.
http::Response save_user_preferences(http::Request& request, const Environment& env);

}  // namespace morvat::shell
