#pragma once
// The local workflow files: API-format ComfyUI workflows in the program folder's "workflows"
// (built-ins at the top, uploads in "custom", earlier uploads in "自定义"), each with an optional
// companion "<name>.config.json" describing its editable fields. Every path is resolved inside
// the folder with links followed, so no name, and no link placed in the folder, reaches a file
// outside it. Writes are atomic, so a listing never reads half a file.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "models/comfy.hpp"

namespace morvat::comfy {

namespace fs = std::filesystem;

// True for a name of the workflow name rule: optionally "custom/" or "自定义/", then letters,
// digits, "_", ".", "-" or CJK ideographs, ending in ".json" (end of text, no line end).
bool valid_workflow_name(std::string_view name);
// A name without "/" that is one of the seven built-in workflow files.
bool is_builtin_workflow(std::string_view name);

// The absolute path of a workflow: Error 400 "Invalid workflow name" for a name that breaks the
// rule or whose resolved location (links followed) leaves `dir`.
fs::path workflow_path_from_name(const fs::path& dir, std::string_view name);
// The companion config beside it: every ".json" of the file name becomes ".config.json".
fs::path workflow_config_path(const fs::path& dir, std::string_view name);

// GET /api/workflows: {"workflows": [{name, title, builtin: false, field_count}]}, uploads first,
// then by title; built-ins and config files are never listed.
Json list_workflows(const fs::path& dir);
// GET /api/workflows/{name}: {name, workflow, config, builtin}; 404 "Workflow not found".
Json get_workflow(const fs::path& dir, std::string_view name);
// POST /api/workflows: stored as custom/<file name> (".json" added when missing); 400 for a bad
// name, an empty workflow or a first node without "class_type". Overwrites, keeping the config.
Json upload_workflow(const fs::path& dir, const models::WorkflowUploadRequest& request);
// PUT /api/workflows/{name}/config: {"config": the record with every field}.
Json save_workflow_config(const fs::path& dir, std::string_view name, const models::WorkflowConfig& config);
// DELETE /api/workflows/{name}: {"ok": true}; built-ins (letter case ignored at the top) refused.
Json delete_workflow(const fs::path& dir, std::string_view name);

}  // namespace morvat::comfy
