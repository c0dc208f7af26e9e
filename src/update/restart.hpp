#pragma once
// Scheduling the restart that follows an update or a rollback.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/restarter.hpp"

namespace morvat::update {

struct RestartSetup {
  std::filesystem::path base_dir;        // holds "main" and _self_restart.log
  std::vector<std::string> argv;         // this process's arguments (argv[0] is replaced)
  std::function<void()> stop;            // the orderly stop before the exec
  platform::Restarter* restarter = nullptr;
  std::function<void(std::string_view)> error_log;  // "schedule_self_restart failed: …"
};

// The delay in seconds: 0 reads as 3, anything below 1 as 1.
long long restart_delay_seconds(long long delay_seconds);

// Arranges the restart into <program folder>/main, which must be an executable file (a
// development checkout has none: no restart). Logs "[<local time>] restart scheduled" to
// _self_restart.log and returns true; on any failure logs "schedule_self_restart failed: …"
// and returns false.
bool schedule_self_restart(const RestartSetup& setup, long long delay_seconds = 3);

}  // namespace morvat::update
