#pragma once
// How outside launchers find the running instance and bring its window back: the runtime
// marker data/runtime-state.json (pid, port, instance id, executable, start time), the probe
// route that answers only for the live instance's id, and the re-open request file whose mere
// presence asks for the main window. The program writes the marker and consumes requests; it
// never reads the marker for its own use and never writes a request.
#include <filesystem>
#include <string>
#include <string_view>

#include "http/response.hpp"
#include "shell/shell_state.hpp"

namespace morvat::shell {

// The marker's bytes: one line of ASCII JSON, ", " and ": " separators, no line end.
std::string runtime_marker_text(long pid, int port, std::string_view instance_id,
                                const std::filesystem::path& executable, double started_at);

// Writes the marker for this process atomically (temporary file, sync, rename) and logs the
// outcome; never throws.
void write_runtime_marker(const ShellState& state, const ShellServices& services,
                          std::string_view instance_id, const std::filesystem::path& executable);

// Deletes the marker when its pid is this process's; anything else (no file, bad JSON, another
// pid) leaves it untouched and writes nothing. Never throws.
void remove_runtime_marker(const ShellState& state, const ShellServices& services);

// The same for the marker at `path`, without logging; true when it was deleted.
bool remove_own_runtime_marker(const std::filesystem::path& path);

// True when a regular file was at `request_path` and has been deleted by this call.
bool consume_ui_reopen_request(const std::filesystem::path& request_path);

// The re-open watcher: while the user has not asked to exit and the server thread lives, shows
// and restores the main window for each request (leaving requests alone while the main window
// is closed: the launcher's keep-alive loop takes them then), polling at the timings' period.
void watch_ui_reopen_requests(ShellState& state, const ShellServices& services);

// GET /__runtime/{instance_id}: 200 {"ok": true, "instance_id", "base_dir"} for this
// instance's own id (exact, case-sensitive), else 404 "runtime not found".
http::Response runtime_probe(std::string_view requested_id, std::string_view instance_id,
                             const std::filesystem::path& base_dir);

}  // namespace morvat::shell
