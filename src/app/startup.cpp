#include "app/startup.hpp"

#include <cmath>
#include <optional>

#include "core/ids.hpp"
#include "core/numbers.hpp"

namespace morvat::app {

double startup_seconds(const Environment& env, std::string_view name, double fallback) {
  const std::optional<std::string> raw = env.get(name);
  if (!raw) return fallback;
  const std::optional<double> value = num::parse_float(*raw);
  if (!value || !std::isfinite(*value)) {
    // The value itself is left out: a misplaced secret must not reach the console.
    throw StartupError("设置 " + std::string(name) + " 不是有效的数字，程序无法启动");
  }
  return *value;
}

void check_image_task_timeout(const Environment& env) {
  startup_seconds(env, "IMAGE_TASK_TIMEOUT", 0);
}

ThreeDAgentTimeouts read_three_d_agent_timeouts(const Environment& env) {
  ThreeDAgentTimeouts t;
  t.plan_timeout = startup_seconds(env, "THREE_D_PLAN_TIMEOUT", t.plan_timeout);
  t.script_repair_timeout =
      startup_seconds(env, "THREE_D_SCRIPT_REPAIR_TIMEOUT", t.script_repair_timeout);
  t.plan_retry_backoff_seconds =
      startup_seconds(env, "THREE_D_PLAN_RETRY_BACKOFF_SECONDS", t.plan_retry_backoff_seconds);
  t.runtime_repair_timeout =
      startup_seconds(env, "THREE_D_RUNTIME_REPAIR_TIMEOUT", t.runtime_repair_timeout);
  t.runtime_repair_budget =
      startup_seconds(env, "THREE_D_RUNTIME_REPAIR_BUDGET", t.runtime_repair_budget);
  return t;
}

ReleaseSourceUrls release_source_urls(const Upstreams& upstreams) {
  return ReleaseSourceUrls{
      upstreams.github_raw_root + "/static/update-notes.json",
      upstreams.modelscope_file_api_root + "VERSION",
      upstreams.modelscope_file_api_root + "static/update-notes.json",
      upstreams.github_home_url,
      upstreams.modelscope_home_url,
      upstreams.connectivity_reference_url,
  };
}

std::string new_runtime_instance_id() { return ids::uuid4_hex(); }

}  // namespace morvat::app
