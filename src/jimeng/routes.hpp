#pragma once
// The account routes of the Jimeng tool (credit, logout, the tool's help for one sub-command) and
// the later query of a task by its submit id.
// Each blocks for the tool's run: register them as deferred routes on the outside-call executor.
#include "http/request.hpp"
#include "http/response.hpp"
#include "jimeng/runner.hpp"
#include "jimeng/tool_call.hpp"

namespace morvat::jimeng {

// GET /api/jimeng/credit: {success, raw} of user_credit; the run's errors pass.
http::Response jimeng_credit(const RunnerContext& ctx);
// POST /api/jimeng/logout: {success, raw} of logout; the run's errors pass.
http::Response jimeng_logout(const RunnerContext& ctx);
// POST /api/jimeng/help {command}: one of the tool's sub-commands (exact case, blanks trimmed) or
// "" for the general help, else 400 "不支持的帮助命令". {success, command, text, raw}.
http::Response jimeng_help(http::Request& request, const RunnerContext& ctx);
// POST /api/jimeng/query-media {submit_id, kind}: 400 "缺少 submit_id" for a blank id; kind
// "image", "video" or "audio" (else "image"). Runs query_result (its errors pass) and stores what
// it names: {status "succeeded", submit_id, kind, urls}, {status "pending", submit_id, kind,
// queue_info, message} or {status "failed", submit_id, kind, error}, all 200.
http::Response jimeng_query_media(http::Request& request, const JimengCall& call);

}  // namespace morvat::jimeng
