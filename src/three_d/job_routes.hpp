#pragma once
// The routes of 3D jobs besides creation: whether 3D modelling can run here, a job's record, its
// cancel, and its files. Job ids from URLs are parsed (TaskId) before any path is built; lookups
// never create folders. Files are served like user media: only regular files directly inside an
// "output" folder within the job folder (links resolved), as attachments, with nosniff and a
// sandbox policy.
#include "http/request.hpp"
#include "http/response.hpp"
#include "three_d/job_runner.hpp"
#include "three_d/pipeline.hpp"

namespace morvat::three_d {

// GET /api/3d-modeling/blender: {task_type, blender (a fresh detection), agent {configured}}.
http::Response three_d_modeling_blender(const ThreeDJobServices& services);
// GET /api/3d-modeling/jobs/{task_id}
http::Response get_three_d_modeling_job(http::Request& request, ThreeDJobStore& store);
// POST /api/3d-modeling/jobs/{task_id}/cancel
http::Response cancel_three_d_modeling_job(http::Request& request, ThreeDJobStore& store, ThreeDJobRunner& runner);
// GET /api/3d-modeling/jobs/{task_id}/files/{filename:path}
http::Response get_three_d_modeling_file(http::Request& request, const ThreeDJobStore& store);
// GET /api/3d-modeling/jobs/{task_id}/artifact/{filename}
http::Response get_three_d_modeling_artifact(http::Request& request, const ThreeDJobStore& store);

}  // namespace morvat::three_d
