#pragma once
// The process's main sequence, in one of two launch modes:
//   - shell-only ("--ui-shell-only" or "/ui-shell-only" first, optional "--port N" and
//     "--profile DIR"): one window onto a server that already runs; exit 0 when it closes, 12
//     on any failure;
//   - full: launch log, host facts, port and start-page checks, firewall rule, banner, the
//     server on its own thread, the readiness wait, the runtime marker, then the main window
//     behind a splash. When the GUI loop ends the launcher shuts the server down (the user
//     closed the window), keeps serving and re-creates the window on request (it closed
//     without a close request), or keeps serving after reporting a window failure. Exit 0 for
//     every orderly end, 1 for a failed start-up.
// Where no window can be shown (no display), the full mode keeps serving and prints the
// address to open in a browser.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.hpp"
#include "core/json.hpp"
#include "core/locations.hpp"
#include "diagnostics/runtime_log.hpp"
#include "platform/descriptors.hpp"
#include "shell/shell_state.hpp"
#include "shell/windows.hpp"

namespace morvat::http {
class Server;
}

namespace morvat::shell {

namespace fs = std::filesystem;

// The front-end build the launcher reports in its "SESSION_START" diagnostics record.
inline constexpr std::string_view CLIENT_ASSET_BUILD_ID = "20260905-p184j";

// True when argv[1] (argv[0] is the program) is "--ui-shell-only" or "/ui-shell-only".
bool is_shell_only(const std::vector<std::string>& argv);

// The shell-only mode. `static_dir` is where the window icon is looked for.
int run_shell_only(const std::vector<std::string>& argv, const ShellServices& services,
                   const fs::path& static_dir);

// The assembled application as the full mode needs it.
struct LaunchTarget {
  http::Server& server;
  const Locations& locations;
  diagnostics::RuntimeDiagnosticsLog& runtime_log;
  std::string instance_id;
  PackagingFlags packaging;
  ProcessFacts process;
  // The 3D modelling agent's configuration record ("provider", "model", "endpoint", ...);
  // unset while the agent is not part of the program.
  std::function<Json()> three_d_config;
  // The descriptor limit as the process raised it at its start (written to the launch log).
  platform::DescriptorLimit descriptors;
};

struct LauncherOptions {
  std::uint16_t port = SERVER_PORT;
  // The process listens on the port already (the start's claim, handed to the server), so the
  // port check has nothing to look at.
  bool port_held = false;
  // The firewall command (netsh on Windows); none where the platform has no rule to manage.
  std::optional<fs::path> firewall_program;
};

int run_full_mode(const LaunchTarget& target, const ShellServices& services,
                  const LauncherOptions& options = {});

// A start check that failed: "ERROR: <message>" on the console, "FATAL: <message>" in the launch
// log; returns the start's exit code, 1.
int end_failed_check(const ShellServices& services, std::string_view message);

// True only when MORVAT_BUILD_TYPE (trimmed, upper-cased) is "INTERNAL" and
// MORVAT_ALLOW_BROWSER_DIAGNOSTIC (trimmed) is "1".
bool allow_diagnostic_browser_fallback(const Environment& env);

// Reports a window that could not be created or whose loop ended before the user closed it:
// launch log, then the main page in the browser (internal builds only) or the error box.
void handle_webview_create_failed(const ShellState& state, const ShellServices& services,
                                  std::string_view reason);

// Standard output or error that is not open (a program started without a console) is pointed
// at the null device, and a console pipe that closes no longer kills the process.
void guard_standard_streams() noexcept;

// Flushes the console and ends the process at once with `code` (no destructors, no exit
// handlers: daemon threads simply stop).
[[noreturn]] void exit_process(int code) noexcept;

}  // namespace morvat::shell
