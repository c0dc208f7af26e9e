#pragma once
// Workflow archives in the asset library: a canvas selection exported straight into a workflow
// category, and workflow files uploaded into one. Both load, change and save the library document
// under the asset library store's lock and answer with the whole document.
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "documents/canvas_archives.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace morvat::libraries {
class AssetLibraryStore;
}

namespace morvat::documents {

// The library (by id; empty: the active one; unknown: the first) and its workflow category (by
// id, which must be a workflow category; empty: the first workflow category, made when there is
// none). The chosen library becomes the active one. 404 "资产库不存在", 404 "工作流分类不存在",
// 400 "目标分组不是工作流分类". Writes nothing to disk.
std::pair<Json*, Json*> asset_library_workflow_category(Json& lib, std::string_view library_id,
                                                        std::string_view category_id);

// POST /api/canvas-workflows/export-to-library.
http::Response export_canvas_workflow_to_library_route(http::Request& request, const CanvasArchiveContext& ctx,
                                                        libraries::AssetLibraryStore& store);
// POST /api/asset-library/workflows/upload.
http::Response upload_asset_library_workflows_route(http::Request& request, const CanvasArchiveContext& ctx,
                                                    libraries::AssetLibraryStore& store);

}  // namespace morvat::documents
