#pragma once
// The state of the Jimeng command-line tool "dreamina", as GET /api/jimeng/status answers it and
// the provider connection test reads it (installed, logged_in, message).
#include "core/json.hpp"
#include "jimeng/runner.hpp"

namespace morvat::jimeng {

// No tool: installed false, logged_in false, message "未找到 dreamina CLI" (nothing runs).
// Otherwise the version probe, then user_credit: logged in when it exits 0 in time ({installed,
// logged_in true, raw, cli_version, version_ok, min_version}), else {installed, logged_in false,
// message: the run's error detail, cli_version, version_ok, min_version}. A refused run (the
// program stops, no process or descriptor for the tool) is the request's 503, not a login state.
// Blocks for the runs.
Json jimeng_status(const RunnerContext& ctx);

}  // namespace morvat::jimeng
