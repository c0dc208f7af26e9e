#pragma once
// A test run of a stored workflow with the values entered in its configured fields.
#include <filesystem>
#include <string_view>

#include "comfy/generate.hpp"
#include "core/json.hpp"
#include "models/comfy.hpp"

namespace morvat::comfy {

// The node patches of the entered values: for each field with a node, an input and an entered
// value (by its id), patches[node][input] = the value converted by the field's type ("number" and
// "slider": a float for a step in (0, 1), else cut to an integer; "boolean": its truth;
// "dropdown": numeric text to a number; anything that cannot be converted stays as it came).
Json workflow_run_params(const models::WorkflowConfig& config, const Json& fields);

// POST /api/workflows/{name}/run: 400 "Invalid workflow name", 404 "Workflow not found", then
// generate() with type "workflow-test" (a fresh random client id when none is given).
Json run_workflow(const std::filesystem::path& dir, std::string_view name, const models::WorkflowRunRequest& body,
                  const RunServices& s);

}  // namespace morvat::comfy
