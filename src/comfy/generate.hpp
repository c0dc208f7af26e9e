#pragma once
// One local generation: a request runs an API-format workflow on the least-loaded configured
// ComfyUI server, its outputs land in the results folder, the run is recorded in the generation
// history and announced to every open page. The route, the workflow-run route and the
// visual-fidelity route all call generate(); it blocks its worker thread for the whole run.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "comfy/backends.hpp"
#include "comfy/pacer.hpp"
#include "core/json.hpp"
#include "core/locations.hpp"
#include "core/shared_state.hpp"
#include "diagnostics/console.hpp"
#include "models/comfy.hpp"

namespace morvat::http {
class Client;
}

namespace morvat::comfy {

// What a run uses of the program; the server list and the key are those of the moment the
// request came in.
struct RunServices {
  const Locations& loc;
  http::Client& client;
  SharedState& shared;
  BackendLoad& load;
  std::vector<std::string> servers;  // COMFYUI_INSTANCES, in order
  std::int64_t history_polls = 1800;  // COMFYUI_HISTORY_TIMEOUT
  std::string api_key;                // COMFYUI_API_KEY; travels only in extra_data, when not blank
  PollPacer& pacer;
  // Hands the finished record to the live-update hub ({"type": "new_image", "data": record}).
  std::function<void(const Json& record)> announce;
  diagnostics::LineSink console = diagnostics::stdout_lines();
};

// Submits the patched workflow to `server`, polls its history once a second (at most
// history_polls times), copies the kept outputs into the results folder, saves the record at the
// head of the history and announces it. Throws with the run's failure text: "HTTP Error <status>:
// <body>", "ComfyUI 渲染超时", "服务正在关闭" (the program stopped while it polled), the server's
// own failure message, the fidelity refusals.
Json run_local_workflow(const models::GenerateRequest& request, const std::string& server, const Json& workflow,
                        std::uint32_t seed, std::int64_t task_id, const std::optional<Json>& variant_metadata,
                        const Json& base_ref, const Json& mask_ref, const RunServices& s);

// The whole run. Rewrites `request.workflow_params` (the variant slot) and `request.prompt`.
// Answers the history record, or {"success": false, "images": [], "error": text} for any failure
// once the run is queued; its queue entry and its server reservation are given back on every
// path.
Json generate(models::GenerateRequest& request, const RunServices& s);

}  // namespace morvat::comfy
