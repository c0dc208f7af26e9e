/*
 * Builds the status reply step by step: find the executable, ask its version, then run
 * user_credit, whose success counts as being logged in. The version does not decide the login: a
 * probe without a result still lets the credit run go ahead.
 */
#include "jimeng/status.hpp"

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/tables.hpp"
#include "core/value.hpp"

namespace morvat::jimeng {

Json jimeng_status(const RunnerContext& ctx) {
  Json out = Json::object();
  if (jimeng_cli_executable(*ctx.config).empty()) {
    out["installed"] = false;
    out["logged_in"] = false;
    out["message"] = "未找到 dreamina CLI";
    return out;
  }
  const VersionProbe probe = jimeng_cli_version(ctx);
  const auto& min = tables::JIMENG_MIN_CLI_VERSION;
  out["installed"] = true;
  try {
    Json raw = run_jimeng_cli(ctx, {"user_credit"}, ctx.waits.account);
    out["logged_in"] = true;
    out["raw"] = std::move(raw);
  } catch (const Error& e) {
    // A run refused (the stop, no process or descriptor for it) says nothing of the login.
    if (is_run_refusal(e)) throw;
    out["logged_in"] = false;
    out["message"] = e.detail().is_string() ? e.detail().get<std::string>() : value::text_form(e.detail());
  }
  // Null means that no version could be read, which keeps "unknown" apart from a version_ok of
  // false.
  out["cli_version"] = probe.version ? Json(version_text(*probe.version)) : Json(nullptr);
  out["version_ok"] = probe.version ? Json(jimeng_version_ok(*probe.version)) : Json(nullptr);
  out["min_version"] = version_text({min[0], min[1], min[2]});
  return out;
}

}  // namespace morvat::jimeng
