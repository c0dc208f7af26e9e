#pragma once
// POST /api/update-from-github: stage the release from the requested source (then the other one
// when asked), back up what it replaces, and put the new front-end folder, VERSION and main in
// place as one change (update/changeover.hpp): all go in, or all that went in is put back.
#include "core/json.hpp"
#include "models/update.hpp"

namespace morvat::update {

class Updater;

// The answer (UpdateApplyResult); http::Error 503 (no key), 409 (busy), 502 (every source
// failed) or 500 ("更新失败：…", the files put back; what could not be put back is named after
// "；还原未完成：" and waits for the next start).
Json update_from_github(Updater& u, const models::UpdateRequest& request);

}  // namespace morvat::update
