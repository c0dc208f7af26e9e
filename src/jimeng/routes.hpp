#pragma once
// The account routes of the Jimeng tool: credit, logout, the tool's help for one sub-command.
// Each blocks for the tool's run: register them as deferred routes on the outside-call executor.
#include "http/request.hpp"
#include "http/response.hpp"
#include "jimeng/runner.hpp"

namespace morvat::jimeng {

// GET /api/jimeng/credit: {success, raw} of user_credit; the run's errors pass.
http::Response jimeng_credit(const RunnerContext& ctx);
// POST /api/jimeng/logout: {success, raw} of logout; the run's errors pass.
http::Response jimeng_logout(const RunnerContext& ctx);
// POST /api/jimeng/help {command}: one of the tool's sub-commands (exact case, blanks trimmed) or
// "" for the general help, else 400 "不支持的帮助命令". {success, command, text, raw}.
http::Response jimeng_help(http::Request& request, const RunnerContext& ctx);

}  // namespace morvat::jimeng
