#pragma once
// The saved workflow library: list, read, save and delete the configured RunningHub workflows of
// data/runninghub_workflows.json. Plain handlers for the worker pool; the store's lock is held only
// around each read or read-change-write. Every save and delete is mirrored into the "runninghub"
// record of the provider list as the second part of its store update: when the provider file
// cannot be written, the store gets its earlier bytes back and the request answers the error, so
// a failed request leaves both files as they were.
#include "http/request.hpp"
#include "http/response.hpp"
#include "providers/store.hpp"
#include "runninghub/workflow_store.hpp"

namespace morvat::runninghub {

struct Library {
  WorkflowStore& workflows;
  const providers::ProviderStore& providers;
};

// GET /api/runninghub/workflows: {workflows: [{workflowId, title, fieldCount, updatedAt,
// description}]}, one per key, sorted by title (code points, stable).
http::Response list_runninghub_workflows(http::Request& request, const Library& library);
// GET /api/runninghub/workflows/{workflow_id:path}: {workflow}; 400 "workflowId 必填", 404
// "RunningHub 工作流未找到".
http::Response get_runninghub_workflow(http::Request& request, const Library& library);
// PUT /api/runninghub/workflows/{workflow_id:path}: {success, workflow} (the record as stored).
http::Response save_runninghub_workflow(http::Request& request, const Library& library);
// DELETE /api/runninghub/workflows/{workflow_id:path}: {success}; an id known to neither the
// store nor the provider list is 404 and writes nothing.
http::Response delete_runninghub_workflow(http::Request& request, const Library& library);

// The record a save stores under `key`: fields normalised, saved node links left out, title
// trimmed (the key when empty), updatedAt left for the store's lock.
Json runninghub_workflow_record(const std::string& key, const Json& payload);

}  // namespace morvat::runninghub
