/*
 * Writes the JSON marker describing the running process, deletes it again at shutdown, serves the
 * probe that confirms an instance id, and turns a request file on disk into a restored main
 * window. The marker's life is bracketed by two calls: one writes it with the current pid, and the
 * other, made from shutdown_backend, deletes it only if that pid still matches. The watcher loop
 * shares ShellState's exit, window-closed and server-alive conditions with the launcher and the
 * server thread. File trouble with the marker is logged or ignored and does not stop the program.
 */
#include "shell/runtime_marker.hpp"

#include <unistd.h>

#include <cmath>
#include <exception>
#include <thread>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "http/error.hpp"

namespace morvat::shell {

namespace fs = std::filesystem;

std::string runtime_marker_text(long pid, int port, std::string_view instance_id,
                                const fs::path& executable, double started_at) {
  Json marker = Json::object();
  marker["pid"] = pid;
  marker["port"] = port;
  marker["instance_id"] = std::string(instance_id);
  marker["executable"] = executable.string();
  marker["started_at"] = started_at;
  return json::dump(marker, {.indent = -1, .separators = json::Separators::Spaced,
                             .ensure_ascii = true});
}

void write_runtime_marker(const ShellState& state, const ShellServices& services,
                          std::string_view instance_id, const fs::path& executable) {
  try {
    const long pid = static_cast<long>(::getpid());
    // Inside the try, so a folder that cannot be created is logged like a failed write and the
    // start goes on without a marker.
    fs::create_directories(state.runtime_marker_path.parent_path());
    files::write_atomic(state.runtime_marker_path,
                        runtime_marker_text(pid, state.server_port, instance_id, executable,
                                            timeutil::now_seconds()));
    services.log.write("runtime marker written: pid=" + std::to_string(pid) +
                       " port=" + std::to_string(state.server_port));
  } catch (const std::exception& e) {
    services.log.write(std::string("runtime marker write failed: ") + e.what());
  }
}

bool remove_own_runtime_marker(const fs::path& path) {
  try {
    const auto text = files::read(path);
    if (!text) return false;
    const Json marker = json::parse(*text);
    if (!marker.is_object()) return false;
    // No process has pid -1, so an object without a "pid" key fails the comparison below and the
    // file stays.
    long long pid = -1;
    if (auto it = marker.find("pid"); it != marker.end()) {
      if (it->is_number_integer()) {
        pid = it->get<long long>();
      } else if (it->is_number_float()) {
        const double value = it->get<double>();
        // 4321.0 passes as 4321, while 4321.5 is refused. The 1e15 bound keeps the cast to long
        // long defined and also rejects infinity; NaN fails the equality.
        if (!(value == std::floor(value)) || std::abs(value) > 1e15) return false;
        pid = static_cast<long long>(value);
      } else if (it->is_string()) {
        const std::string& digits = it->get_ref<const std::string&>();
        // Digits only, so "-5" and " 12" are refused. A digit string too long for long long makes
        // stoll throw, which the catch-all turns into false.
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
        pid = std::stoll(digits);
      } else {
        return false;
      }
    }
    if (pid != static_cast<long long>(::getpid())) return false;
    std::error_code ec;
    if (!fs::remove(path, ec) || ec) return false;
    return true;
  } catch (...) {
    // A marker that cannot be read or parsed is left as it is, silently.
  }
  return false;
}

void remove_runtime_marker(const ShellState& state, const ShellServices& services) {
  if (remove_own_runtime_marker(state.runtime_marker_path)) {
    services.log.write("runtime marker removed");
  }
}

bool consume_ui_reopen_request(const fs::path& request_path) {
  // symlink_status does not follow links, so a symbolic link is no request either, even when it
  // points at a regular file.
  std::error_code ec;
  // A folder of that name is no request.
  if (!fs::is_regular_file(fs::symlink_status(request_path, ec))) return false;
  // The delete decides which of two pollers acts on the request.
  return fs::remove(request_path, ec) && !ec;
}

void watch_ui_reopen_requests(ShellState& state, const ShellServices& services) {
  while (!state.user_requested_exit.is_set() && state.backend_alive()) {
    // The closed-window test must come before the consume call: short-circuiting leaves the
    // request file on disk for the launcher's loop.
    if (!state.user_requested_exit.is_set() && !state.main_window_closed.is_set() &&
        consume_ui_reopen_request(state.ui_reopen_request_path)) {
      // Exit may have been requested while the file was being deleted; the request is then dropped
      // instead of showing a window during shutdown.
      if (state.user_requested_exit.is_set()) return;
      try {
        if (auto window = state.main_window()) {
          window->show();
          window->restore();
        }
        services.log.write("native UI shell restored from runtime request");
      } catch (const std::exception& e) {
        services.log.write(std::string("MORVAT_WEBVIEW_CREATE_FAILED: native UI restore failed: ") +
                           e.what());
      }
    }
    std::this_thread::sleep_for(services.timings.reopen_poll);
  }
}

http::Response runtime_probe(std::string_view requested_id, std::string_view instance_id,
                             const fs::path& base_dir) {
  // wait_ready relies on this 404: a different instance holding the port cannot pass for this one.
  if (requested_id != instance_id) throw http::Error(404, "runtime not found");
  Json body = Json::object();
  body["ok"] = true;
  body["instance_id"] = std::string(instance_id);
  body["base_dir"] = base_dir.string();
  return http::Response::json(body);
}

}  // namespace morvat::shell
