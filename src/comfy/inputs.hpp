#pragma once
// Bringing a run's input media onto the ComfyUI server chosen for it: a file the server lacks is
// fetched from another configured server, else taken from the local uploads folder, and uploaded.
#include <string>
#include <vector>

#include "core/locations.hpp"
#include "diagnostics/console.hpp"

namespace morvat::http {
class Client;
}

namespace morvat::comfy {

// For each name in order: present on `server` (GET /view ... &type=input answers 200 within
// 0.5 s) needs nothing; otherwise its bytes come from the first other configured server that
// answers 200 (5 s each; its Content-Type, "image/png" without one), else from the file of the
// name's last segment in the uploads folder (confined to it); found bytes go to `server` by
// POST /upload/image (10 s, one file part "image" named as the input). Nothing here fails the
// run: a failed upload prints "Sync upload failed: <error>", a name found nowhere is left alone.
// The configured servers' own addresses are trusted; a redirect one answers is followed only to a
// hop the client's URL guard allows (never link-local, never this server), and a file is bounded
// like every remote media file (helpers::kRemoteMediaMaxBytes).
void sync_input_media(http::Client& client, const Locations& loc, const std::string& server,
                      const std::vector<std::string>& servers, const std::vector<std::string>& names,
                      const diagnostics::LineSink& console);

}  // namespace morvat::comfy
