#pragma once
// Finished media handed back by the front end to live in the results folder and the asset
// library: POST /api/ai/save-output (edited pictures, "EDIT-..."), POST
// /api/ai/save-video-output (one provider video, "VID-...", verified and indexed at once), and
// POST /api/asset-library/reconcile, which has the asset library index new result files at once.
#include "core/locations.hpp"
#include "diagnostics/console.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace morvat::libraries {

class AssetLibraryStore;

http::Response save_output_files(http::Request& request, const Locations& loc, AssetLibraryStore& library);

http::Response save_video_output_file(http::Request& request, const Locations& loc,
                                      AssetLibraryStore& library,
                                      const diagnostics::LineSink& console = diagnostics::stdout_lines());

http::Response reconcile_asset_library(AssetLibraryStore& library,
                                       const diagnostics::LineSink& console = diagnostics::stdout_lines());

}  // namespace morvat::libraries
