#pragma once
// Canvas image tasks: an image node of a canvas runs the online image batch in the background
// and polls for its outcome. The table lives in SharedState (canvas_tasks under
// canvas_task_lock), in memory only, never pruned, each record kept as its reply text; each
// transition stores a new record, so a poll never sees half of one and never waits for a batch.
//
//   queued -> running -> succeeded | jimeng_pending | failed
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "models/generation.hpp"

namespace morvat {
struct SharedState;
}

namespace morvat::generation {

inline constexpr std::string_view kCanvasTaskNotFound = "画布任务不存在，可能服务已重启或任务已过期";
// The refusal (503) of a new task while every canvas task place open to its peer is taken.
inline constexpr std::string_view kCanvasTasksFull = "同时进行的画布生图任务已达上限，请等已有任务完成后再试";

// Puts a new "queued" record {id, type, status, created_at, updated_at, result, error,
// provider_id, model} into the table and returns its id, "canvas_img_" + `hex_id`. The provider
// and model are the request's as sent. `clock` is read twice (created_at, then updated_at).
std::string create_canvas_image_task(SharedState& shared, const models::OnlineImageRequest& payload,
                                     const std::string& hex_id, const std::function<double()>& clock);

// Takes back a task whose run could not be started, before its id was answered: it never was.
void withdraw_canvas_image_task(SharedState& shared, const std::string& task_id);

// Runs one task to its end: "running", then `batch`, then the outcome stored. A record returned
// gives "succeeded"; jimeng::JimengPendingError "jimeng_pending" with the pending payload's
// fields; any other failure "failed" with its detail, status code (500 when it has none) and the
// upstream task id (the error's own, else the one its detail names). When `cancelled` says the
// program is stopping, a failure stores nothing: the task stays "running". Never throws.
void run_canvas_image_task(SharedState& shared, const std::string& task_id, const std::function<Json()>& batch,
                           const std::function<double()>& clock, const std::function<bool()>& cancelled = {});

// The task's current record as its compact JSON text (the reply of GET
// /api/canvas-image-tasks/{task_id}), or null when the table has no such id. A record holding
// NaN or infinity throws json::NotFiniteError, as writing it as a reply would.
std::shared_ptr<const std::string> canvas_image_task(SharedState& shared, const std::string& task_id);

}  // namespace morvat::generation
