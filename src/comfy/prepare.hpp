#pragma once
// Before a local run is submitted: the variant slot of the request, the workflow file chosen by
// name or by the task's capability, and the document patched with prompt, size, seed and the
// request's node-input overrides.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/locations.hpp"
#include "diagnostics/console.hpp"
#include "models/comfy.hpp"

namespace morvat::http {
class Client;
}

namespace morvat::comfy {

// The variant slot of a local request. Without any of the eleven marker keys the parameters are
// a copy of the input (an empty object for a non-object), no metadata and an empty contract.
struct VariantContract {
  Json params;
  std::optional<Json> metadata;
  std::string contract;
};
VariantContract prepare_local_variant_contract(const Json& workflow_params);

// The workflow file of a task: an explicit `workflow_json` (trimmed) wins; otherwise the
// capability map by capability alias, task type alias, task type, capability. Throws Error 400
// "无法根据通用任务解析本地工作流：<task>" when nothing fits.
Json resolve_morvat_workflow(const Json& task);

// The seed of a run: from the variant metadata's variation or composition seed (first 4 bytes
// of its SHA-256, big-endian; 0 becomes 1), else random in 1..4294967295.
std::uint32_t local_run_seed(const std::optional<Json>& variant_metadata);

struct PreparedWorkflow {
  Json workflow;
  std::uint32_t seed = 1;
};

// Chooses and loads the workflow (confined to the workflows folder, links resolved: any name
// leading out is "Workflow file not found: <name>"), checks the server's node classes, adapts the
// SeedVR2 upscaler to the source size, patches the fixed nodes and applies the overrides.
// Throws a std::exception whose text is the run's failure text.
PreparedWorkflow prepare_local_workflow(const models::GenerateRequest& request, const std::string& server,
                                        const std::optional<Json>& variant_metadata, const Locations& loc,
                                        http::Client& client, const diagnostics::LineSink& console);

}  // namespace morvat::comfy
