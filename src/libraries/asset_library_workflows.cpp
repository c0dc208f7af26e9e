/*
 * Prepares a library document to receive a canvas workflow and turns workflow bytes into a stored
 * file with its describing item. The two functions do not call each other: the category lookup
 * changes just the document in memory, while the item builder writes just to disk. A caller
 * therefore appends the returned item to the returned category's "items" itself and saves the
 * document afterwards.
 */
#include "libraries/asset_library_workflows.hpp"

#include <filesystem>
#include <string>

#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/value.hpp"
#include "helpers/canvas_values.hpp"
#include "helpers/common.hpp"
#include "http/error.hpp"
#include "libraries/asset_library.hpp"
#include "media/store.hpp"

namespace morvat::libraries {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultWorkflowFile = "canvas-workflow.zip";

bool is_workflow_category(const Json& category) {
  return category.is_object() && value::get_string(category, "type") == "workflow";
}

}  // namespace

WorkflowTarget asset_library_workflow_category(Json& doc, std::string_view library_id, std::string_view category_id) {
  Json* library = find_asset_library(doc, library_id);
  if (!library) throw http::Error(404, "资产库不存在");
  // A missing or non-array "categories" is replaced by an empty array, because the loops and
  // push_back below need one.
  if (!library->contains("categories") || !(*library)["categories"].is_array()) (*library)["categories"] = Json::array();
  Json& categories = (*library)["categories"];

  Json* category = nullptr;
  if (!category_id.empty()) {
    for (Json& c : categories) {
      if (c.is_object() && value::get_string(c, "id") == category_id) {
        category = &c;
        break;
      }
    }
    // A given id never falls through to the creation below: an unknown one is refused here.
    if (!category) throw http::Error(404, "工作流分类不存在");
    if (!is_workflow_category(*category)) throw http::Error(400, "目标分组不是工作流分类");
  } else {
    for (Json& c : categories) {
      if (is_workflow_category(c)) {
        category = &c;
        break;
      }
    }
  }
  if (!category) {
    Json fresh = Json::object();
    fresh["id"] = ids::prefixed("wf_");
    fresh["name"] = "工作流";
    fresh["type"] = "workflow";
    fresh["items"] = Json::array();
    categories.push_back(std::move(fresh));
    // Taken after the push_back, since growing the array may move its elements.
    category = &categories.back();
  }
  // Reached after every throw above, so a refused request leaves the active library as it was.
  if (library->contains("id") && !value::is_empty((*library)["id"])) doc["active_library_id"] = (*library)["id"];
  return {library, category};
}

Json make_workflow_library_item_from_bytes(const Locations& loc, std::string_view raw, std::string_view filename,
                                           std::string_view name) {
  if (raw.empty()) throw http::Error(400, "工作流文件为空");
  std::string file_name = helpers::sanitize_export_filename(
      Json(std::string(filename.empty() ? kDefaultWorkflowFile : filename)), kDefaultWorkflowFile);
  std::string ext = helpers::file_extension(file_name);
  // With an extension of ".txt", "flow.txt" becomes "flow.txt.zip". `ext` must change along with
  // the name, because the stem below is cut by its length, giving "flow.txt".
  if (ext != ".zip" && ext != ".json") {
    file_name += ".zip";
    ext = ".zip";
  }
  fs::create_directories(loc.asset_library_dir);
  // The name comes from a callable so that each try can draw a new random part.
  const std::string stored = files::write_new(
      loc.asset_library_dir, [&file_name] { return "workflow_" + ids::random_hex(6) + "_" + file_name; }, raw);

  const std::string stem = file_name.substr(0, file_name.size() - ext.size());
  const std::string display =
      helpers::sanitize_asset_name(Json(name.empty() ? stem : std::string(name)), "工作流");
  Json item = Json::object();
  item["id"] = ids::prefixed("wf_");
  item["name"] = display;
  item["url"] = "/assets/library/" + media::url_path_of(stored);
  item["kind"] = "workflow";
  item["type"] = "workflow";
  item["format"] = ext == ".zip" ? "zip" : "json";
  item["size"] = static_cast<std::int64_t>(raw.size());
  item["created_at"] = timeutil::now_ms();
  return item;
}

}  // namespace morvat::libraries
