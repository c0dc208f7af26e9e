#include "jimeng/status.hpp"

#include "core/env.hpp"
#include "platform/process.hpp"

namespace morvat::jimeng {

Json jimeng_status(const Environment& env) {
  Json out = Json::object();
  if (!platform::find_executable("dreamina", env.value("PATH"))) {
    out["installed"] = false;
    out["logged_in"] = false;
    out["message"] = "未找到 dreamina CLI";
    return out;
  }
  out["installed"] = true;
  out["logged_in"] = false;
  out["message"] = "已找到 dreamina CLI，本版本暂不查询其登录状态";
  out["cli_version"] = nullptr;
  out["version_ok"] = nullptr;
  out["min_version"] = "1.4.2";
  return out;
}

}  // namespace morvat::jimeng
