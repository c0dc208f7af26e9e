#pragma once
// Finished media handed back by the front end to live in the results folder and the asset
// library: POST /api/ai/save-output (edited pictures, "EDIT-...") and POST
// /api/ai/save-video-output (one provider video, "VID-...", verified and indexed at once).
#include "core/locations.hpp"
#include "diagnostics/console.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace morvat::libraries {
class AssetLibraryStore;
}  // namespace morvat::libraries

namespace morvat::media {

http::Response save_output_files(http::Request& request, const Locations& loc, libraries::AssetLibraryStore& library);

http::Response save_video_output_file(http::Request& request, const Locations& loc,
                                      libraries::AssetLibraryStore& library,
                                      const diagnostics::LineSink& console = diagnostics::stdout_lines());

}  // namespace morvat::media
