/*
 * Lists, reads, stores and deletes workflow files together with their companion configs. Names
 * from a request pass through workflow_path_from_name, which applies the name rule and then
 * confines the resolved path to the folder; the listing starts from the disk instead and tests
 * each file with is_within. A broken config is treated as absent, while a broken workflow file
 * makes get_workflow fail. Uploads go to the custom folder, and built-ins can be read and
 * configured but not deleted.
 */
#include "comfy/workflows.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/regex.hpp"
#include "core/tables.hpp"
#include "core/text.hpp"
#include "core/value.hpp"

namespace morvat::comfy {

namespace {

// The optional folder prefix holds the only slash the pattern allows, so "custom/a.json" passes
// while "custom/b/a.json" and "../a.json" do not. The expression is built once, on first use.
const Regex& workflow_name_re() {
  static const Regex re("(?:(?:" + std::string(tables::CUSTOM_WORKFLOW_FOLDER) + "|" +
                        std::string(tables::LEGACY_CUSTOM_WORKFLOW_FOLDER) +
                        ")/)?[a-zA-Z0-9_\u4e00-\u9fa5\\.\\-]+\\.json");
  return re;
}

[[noreturn]] void not_found() { throw Error(404, "Workflow not found"); }

// The parsed file, or nullopt when it is missing or cannot be parsed. A read the storage fails
// throws std::system_error.
std::optional<Json> read_json_quietly(const fs::path& path) {
  const auto text = files::read(path);
  if (!text) return std::nullopt;
  try {
    return json::parse(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void write_json(const fs::path& path, const Json& doc) { files::write_atomic(path, json::dump_pretty(doc, 2)); }

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

bool valid_workflow_name(std::string_view name) { return workflow_name_re().fullmatch(name).has_value(); }

bool is_builtin_workflow(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return false;
  return std::find(tables::BUILTIN_WORKFLOWS.begin(), tables::BUILTIN_WORKFLOWS.end(), name) !=
         tables::BUILTIN_WORKFLOWS.end();
}

// Two separate checks: the pattern judges the text, and resolve_confined judges where the path
// really leads, which the text cannot show when a link is involved.
fs::path workflow_path_from_name(const fs::path& dir, std::string_view name) {
  if (!valid_workflow_name(name)) throw Error(400, "Invalid workflow name");
  auto path = files::resolve_confined(dir, name);
  if (!path) throw Error(400, "Invalid workflow name");
  return *path;
}

fs::path workflow_config_path(const fs::path& dir, std::string_view name) {
  const fs::path path = workflow_path_from_name(dir, name);
  // Built from the resolved path, so for a linked workflow the config sits beside the link's
  // target. "a.json" gives "a.config.json".
  return path.parent_path() / text::replace_all(path.filename().string(), ".json", ".config.json");
}

Json list_workflows(const fs::path& dir) {
  struct Entry {
    Json record;
    bool custom;
    std::string title;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  // A missing folder is an empty list, not an error.
  if (!fs::is_directory(dir, ec)) return Json{{"workflows", Json::array()}};
  const std::string custom_prefix = std::string(tables::CUSTOM_WORKFLOW_FOLDER) + "/";

  // Top-down: a folder's files in code-point order, then its sub-folders (at the top only the
  // two upload folders).
  std::vector<std::pair<fs::path, std::string>> pending{{dir, ""}};
  while (!pending.empty()) {
    // The pair is moved out before the erase, which would otherwise destroy the front entry while
    // it is in use. Sub-folders join at the back, so the walk goes level by level.
    auto [folder, rel] = std::move(pending.front());
    pending.erase(pending.begin());
    std::vector<std::string> files_here, folders_here;
    // With the error code, a folder that cannot be opened yields no entries and the walk goes on.
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      const std::string name = e.path().filename().string();
      std::error_code ec2;
      if (e.is_directory(ec2)) {
        if (!rel.empty() || name == tables::CUSTOM_WORKFLOW_FOLDER || name == tables::LEGACY_CUSTOM_WORKFLOW_FOLDER) {
          folders_here.push_back(name);
        }
      } else {
        files_here.push_back(name);
      }
    }
    std::sort(files_here.begin(), files_here.end());
    std::sort(folders_here.begin(), folders_here.end());
    for (const auto& f : files_here) {
      // Companion configs also end in ".json" and need their own test.
      if (!f.ends_with(".json") || f.ends_with(".config.json")) continue;
      const std::string name = rel + f;
      if (is_builtin_workflow(name)) continue;
      const fs::path path = folder / f;
      if (!files::is_within(dir, path)) continue;  // a link leading out is no workflow of ours
      const fs::path config_path = folder / text::replace_all(f, ".json", ".config.json");
      Json config = Json::object();
      // A config that leads outside the folder, does not parse, or is empty or no object leaves
      // the empty default: the title then comes from the file name and the field count is 0.
      if (files::is_within(dir, config_path)) {
        auto parsed = read_json_quietly(config_path);
        if (parsed && parsed->is_object() && !parsed->empty()) config = std::move(*parsed);
      }
      std::string title = value::get_string(config, "title");
      if (title.empty()) title = text::replace_all(f, ".json", "");
      const Json* fields = value::get(config, "fields");
      const std::size_t count = fields != nullptr && (fields->is_array() || fields->is_object()) ? fields->size() : 0;
      entries.push_back({Json{{"name", name}, {"title", title}, {"builtin", false}, {"field_count", count}},
                         name.starts_with(custom_prefix), title});
    }
    for (auto& d : folders_here) pending.emplace_back(folder / d, rel + d + "/");
  }
  // Titles compare byte by byte, so "Zoom" comes before "apple". Equal titles keep the order of
  // the walk.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.custom != b.custom) return a.custom;
    return a.title < b.title;
  });
  Json list = Json::array();
  for (auto& e : entries) list.push_back(std::move(e.record));
  return Json{{"workflows", std::move(list)}};
}

Json get_workflow(const fs::path& dir, std::string_view name) {
  const fs::path path = workflow_path_from_name(dir, name);
  if (!present(path)) not_found();
  Json workflow = json::parse(files::read_or_throw(path));
  // The default title keeps the folder: "custom/a.json" gives "custom/a".
  Json config = {{"title", text::replace_all(std::string(name), ".json", "")}, {"fields", Json::array()}};
  auto stored = read_json_quietly(workflow_config_path(dir, name));
  if (stored && value::truthy(*stored)) config = std::move(*stored);
  return Json{{"name", name}, {"workflow", std::move(workflow)}, {"config", std::move(config)},
              {"builtin", is_builtin_workflow(name)}};
}

Json upload_workflow(const fs::path& dir, const models::WorkflowUploadRequest& request) {
  std::string_view raw = text::trim(request.name);
  // Clients may send a full path; both slash kinds are cut, so "C:\flows\a.json" leaves "a.json".
  // The drive test below handles "C:a.json", which has no slash.
  if (const auto cut = raw.find_last_of("/\\"); cut != std::string_view::npos) raw.remove_prefix(cut + 1);
  if (raw.size() >= 2 && raw[1] == ':' && ((raw[0] >= 'A' && raw[0] <= 'Z') || (raw[0] >= 'a' && raw[0] <= 'z'))) {
    raw.remove_prefix(2);
  }
  std::string file(raw);
  // The ending is added before the name check, which requires it. An empty name becomes ".json"
  // and is refused, because the rule wants a character before the ending.
  if (!file.ends_with(".json")) file += ".json";
  if (!valid_workflow_name(file)) throw Error(400, "工作流名称不合法，请使用中文/英文/数字/_-.");
  const Json& workflow = request.workflow;
  if (!workflow.is_object() || workflow.empty()) throw Error(400, "工作流 JSON 为空");
  // The emptiness test above makes begin() valid. Only this first node is inspected.
  const Json& first = workflow.begin().value();
  if (!first.is_object() || !first.contains("class_type")) {
    throw Error(400, "不是有效的 ComfyUI API 工作流 JSON（需包含 class_type）");
  }
  fs::create_directories(dir / tables::CUSTOM_WORKFLOW_FOLDER);
  const std::string stored = std::string(tables::CUSTOM_WORKFLOW_FOLDER) + "/" + file;
  // The stored name is resolved afresh with its folder, so a custom folder that links outside is
  // refused rather than written through.
  write_json(workflow_path_from_name(dir, stored), workflow);
  return Json{{"name", stored}};
}

Json save_workflow_config(const fs::path& dir, std::string_view name, const models::WorkflowConfig& config) {
  const fs::path path = workflow_path_from_name(dir, name);
  if (!present(path)) not_found();
  const Json record = models::to_json(config);
  write_json(workflow_config_path(dir, name), record);
  return Json{{"config", record}};
}

Json delete_workflow(const fs::path& dir, std::string_view name) {
  if (!valid_workflow_name(name)) throw Error(400, "Invalid workflow name");
  bool builtin = is_builtin_workflow(name);
  // The exact match above misses "NAME.JSON"-style spellings, which a file system that ignores
  // case would still open as the built-in. Names with a folder skip this, so an upload named like
  // a built-in can be deleted.
  if (!builtin && name.find('/') == std::string_view::npos) {
    const std::string lower = text::ascii_lower(name);
    for (auto b : tables::BUILTIN_WORKFLOWS) builtin = builtin || text::ascii_lower(b) == lower;
  }
  if (builtin) throw Error(400, "内置工作流不可删除");
  const fs::path path = workflow_path_from_name(dir, name);
  // Worked out before anything is removed, because it is derived from the workflow's own resolved
  // path.
  const fs::path config = workflow_config_path(dir, name);
  if (!present(path)) not_found();
  fs::remove(path);
  std::error_code ec;
  // symlink_status looks at the link itself, so a companion link whose target is gone is still
  // found and removed.
  if (fs::exists(fs::symlink_status(config, ec))) fs::remove(config);
  return Json{{"ok", true}};
}

}  // namespace morvat::comfy
