#pragma once
// POST /api/visual-fidelity: the local upscaling engine run on one stored picture through the
// local generation pipeline. Every request that does not resolve to that engine is refused (409);
// the commercial engines are reached through the cloud account bridge, never here.
#include "comfy/generate.hpp"
#include "core/json.hpp"
#include "models/comfy.hpp"

namespace morvat::comfy {

// `from_loopback`: the request came from this machine's loopback address (the desktop window);
// only then does the body's `internal_mode` unlock the local and private engines. Throws Error
// 409 (code and message), 400 (source not a stored picture), 503 (copy failed), 502 (the run
// failed: its error, else "本地高清放大失败。"); answers the run's history record.
Json generate_visual_fidelity(const models::VisualFidelityRequest& body, bool from_loopback, const RunServices& s);

}  // namespace morvat::comfy
