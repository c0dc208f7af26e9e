#pragma once
// POST /api/update-from-github: stage the release from the requested source (then the other one
// when asked), back up what it replaces, swap the front-end folder, replace VERSION and main one
// by one, and put everything back when a step fails.
#include "core/json.hpp"
#include "models/update.hpp"

namespace morvat::update {

class Updater;

// The answer (UpdateApplyResult); http::Error 503 (no key), 409 (busy), 502 (every source
// failed) or 500 ("更新失败：…", files restored).
Json update_from_github(Updater& u, const models::UpdateRequest& request);

}  // namespace morvat::update
