#pragma once
// Workflow archives in the asset library: a canvas selection exported straight into a workflow
// category, and workflow files uploaded into one. Both load, change and save the library document
// under the asset library store's lock and answer with the whole document.
#include <string_view>

#include "core/json.hpp"
#include "documents/canvas_archives.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace morvat::libraries {
class AssetLibraryStore;
}

namespace morvat::documents {

// POST /api/canvas-workflows/export-to-library.
http::Response export_canvas_workflow_to_library_route(http::Request& request, const CanvasArchiveContext& ctx,
                                                        libraries::AssetLibraryStore& store);
// POST /api/asset-library/workflows/upload.
http::Response upload_asset_library_workflows_route(http::Request& request, const CanvasArchiveContext& ctx,
                                                    libraries::AssetLibraryStore& store);

}  // namespace morvat::documents
