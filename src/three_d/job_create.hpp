#pragma once
// Creating a 3D job: the request checked, the one reference picture chosen and resolved, the job
// folder made with a snapshot of the picture, the first record written, the run started.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/locations.hpp"
#include "http/peer_quota.hpp"
#include "models/three_d.hpp"
#include "three_d/job_runner.hpp"
#include "three_d/pipeline.hpp"

namespace morvat::three_d {

// A reference value as something that can be copied: the trimmed text itself when it is a
// "data:image/" URL, else the full path of the regular file that a local media address names
// ("/assets/...", "/output/..."; also written without its leading "/" or with "./"), else nullopt.
std::optional<std::string> three_d_reference_path(const Locations& loc, std::string_view value);

// Writes the picture of `source` (a data URL, or the full path of a file) into `input_dir` as
// "reference" + extension and returns its path: a data URL's bytes (none: an empty file) under
// the extension of its media type (png, .jpg for jpeg, webp, gif, bmp, tiff; else .png); a file
// copied with its times and mode under its own extension in lower case. Throws on failure.
fs::path write_reference_snapshot(const fs::path& input_dir, const std::string& source);

// The refusal (503) of a new job while every 3D job place open to its peer is taken.
inline constexpr std::string_view kThreeDJobsFull = "同时进行或排队的三维建模任务已达上限，请等已有任务完成后再试";

// Takes the new job's place among the jobs that may run or wait, held until its run ends, or
// throws the refusal. Called once the request is known to be valid, before anything is made.
using ThreeDJobAdmission = std::function<http::PeerQuota::Place()>;

// POST /api/3d-modeling/jobs: {task_id, status "QUEUED", status_url}. Refusals (422, 503 from
// `admit`, 503 "服务正在关闭" once the runner stops, 503 when its run cannot start) leave no folder
// behind; a failed first write of job.json is a storage error (507 on a full disk, else 500 or
// 503) that makes nothing either: no record, no folder, and the place comes back.
Json create_three_d_modeling_job(const ThreeDJobServices& services, ThreeDJobRunner& runner,
                                 const models::ThreeDModelingRequest& request, const ThreeDJobAdmission& admit);

}  // namespace morvat::three_d
