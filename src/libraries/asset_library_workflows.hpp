#pragma once
// Canvas workflow files kept in an asset library: the category that receives them and one stored
// file as a library item. Both work on a document the caller loaded through its store session and
// saves once afterwards.
#include <string_view>

#include "core/json.hpp"
#include "core/locations.hpp"

namespace morvat::libraries {

// The library chosen as find_asset_library chooses it and its workflow category: the named one
// (404 "工作流分类不存在" when the library has none of that id, 400 "目标分组不是工作流分类" when it is
// of another type), else its first workflow category, else a new "wf_<12 hex>" category "工作流"
// appended to it. The library becomes the active one. 404 "资产库不存在" when there is no library.
// Both pointers point into `doc`: do not keep them across another insertion or a reload.
struct WorkflowTarget {
  Json* library = nullptr;
  Json* category = nullptr;
};
WorkflowTarget asset_library_workflow_category(Json& doc, std::string_view library_id = {},
                                               std::string_view category_id = {});

// Stores one workflow file (a ZIP archive or a JSON document, kept byte for byte) directly in the
// library folder as "workflow_<12 hex>_<cleaned name>" (".zip" added unless it ends in .zip or
// .json), claimed without replacing any file, and returns its item {id, name, url, kind, type,
// format, size, created_at}. 400 "工作流文件为空" for no bytes. Not added to any category.
Json make_workflow_library_item_from_bytes(const Locations& loc, std::string_view raw, std::string_view filename,
                                           std::string_view name = {});

}  // namespace morvat::libraries
