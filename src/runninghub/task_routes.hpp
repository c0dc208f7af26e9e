#pragma once
// The RunningHub task routes that talk to the classic task API: AI-app and workflow submission
// and the task query (outputs stored locally). Each blocks its calling thread for one exchange
// (run them on the executor for outside calls) and keeps nothing between requests.
#include "http/request.hpp"
#include "http/response.hpp"
#include "runninghub/context.hpp"

namespace morvat::runninghub {

// GET /api/runninghub/app-info?webappId=: {success, data} (RunningHub's data as it came, or {}).
// The key travels in the query because RunningHub wants it there; quoted text masks it.
http::Response runninghub_app_info(http::Request& request, const Context& ctx);
// POST /api/runninghub/submit: {success, data: {taskId, raw}}.
http::Response runninghub_submit(http::Request& request, const Context& ctx);
// POST /api/runninghub/workflow-submit: {success, data: {taskId, raw}}.
http::Response runninghub_workflow_submit(http::Request& request, const Context& ctx);

// GET /api/runninghub/query?taskId=: {success, data: {status, urls, failReason, code, raw}}; a
// finished task's outputs are stored again as new local files at every query.
http::Response runninghub_query(http::Request& request, const Context& ctx);

// GET /api/runninghub/workflow-info?workflowId=: {success, data: {workflowId, nodeInfoList, raw}}.
http::Response runninghub_workflow_info(http::Request& request, const Context& ctx);
// POST /api/runninghub/workflows/fetch: {success, data: {workflowId, title, description, fields,
// workflowJson, raw}}, ready to be saved in the library.
http::Response fetch_runninghub_workflow(http::Request& request, const Context& ctx);

}  // namespace morvat::runninghub
