#include "shell/server_thread.hpp"

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "core/last_resort.hpp"
#include "http/server.hpp"
#include "platform/net.hpp"
#include "shell/runtime_marker.hpp"

namespace morvat::shell {


bool is_port_free(std::uint16_t port, milliseconds timeout) {
  return !platform::tcp_accepts("127.0.0.1", port, timeout);
}

std::string get_lan_ip() { return platform::outbound_ipv4(); }

std::vector<std::string> firewall_delete_arguments(std::uint16_t port) {
  return {"advfirewall", "firewall", "delete", "rule", "name=" + std::string(PRODUCT_TITLE),
          "protocol=TCP", "localport=" + std::to_string(port)};
}

std::vector<std::string> firewall_add_arguments(std::uint16_t port) {
  return {"advfirewall", "firewall", "add", "rule", "name=" + std::string(PRODUCT_TITLE),
          "dir=in", "action=allow", "protocol=TCP", "localport=" + std::to_string(port)};
}

void add_firewall_rule(const ShellServices& services, std::uint16_t port,
                       const std::optional<std::filesystem::path>& program) {
  if (!program) {
    services.log.write("Firewall rule skipped: no inbound rule is managed on this platform (port " +
                       std::to_string(port) + ")");
    return;
  }
  auto command = [&](std::vector<std::string> args) {
    args.insert(args.begin(), program->string());
    return services.commands.run(args, services.timings.firewall_command);
  };
  try {
    command(firewall_delete_arguments(port));  // no matching rule is the normal first start
    const int code = command(firewall_add_arguments(port));
    if (code == 0) {
      const std::string line = "Firewall rule added for port " + std::to_string(port) + ".";
      services.out("  " + line);
      services.log.write(line);
    } else {
      services.out("  Warning: Could not add firewall rule. Run as admin for LAN access.");
      services.log.write("Firewall rule failed: returncode=" + std::to_string(code));
    }
  } catch (const std::exception& e) {
    services.out(std::string("  Warning: Firewall rule failed: ") + e.what());
    services.log.write(std::string("Firewall rule exception: ") + e.what());
  }
}

void end_server_failure(const ShellServices& services, const std::exception& failure) {
  services.log.write(std::string("FATAL: HTTP server failed: ") + failure.what());
  services.log.write(describe_exception(failure));
  msgbox(services, std::string("程序启动失败：\n\n") + failure.what(), platform::MessageIcon::Error);
  services.exit_now(1);
}

void run_server(ShellState& state, const ShellServices& services, http::Server& server) {
  try {
    {
      std::lock_guard lock(state.server_state.start_mutex);
      if (state.server_state.shutdown_started) return;  // the program stopped before it served
      server.start();
      if (state.server_state.shutdown_started) {
        // A shutdown that could not wait for this start: it is stopped here instead.
        server.stop();
        return;
      }
      state.server_state.server.store(&server);
    }
    server.wait();
  } catch (const std::exception& e) {
    state.server_state.server.store(nullptr);
    end_server_failure(services, e);
    return;
  } catch (...) {
    state.server_state.server.store(nullptr);
    services.log.write("FATAL: HTTP server failed: unknown error");
    msgbox(services, "程序启动失败：\n\nunknown error", platform::MessageIcon::Error);
    services.exit_now(1);
    return;
  }
  state.server_state.server.store(nullptr);
}

bool wait_ready(const ShellState& state, const ShellServices& services,
                std::string_view instance_id, std::optional<int> limit) {
  const int tries = 2 * limit.value_or(services.timings.readiness_limit);
  const std::string path = "/__runtime/" + std::string(instance_id);
  const auto server_gone = [&] {
    const auto& thread = state.server_state.thread;
    return thread && !thread->alive();
  };
  for (int i = 0; i < tries; ++i) {
    // Nothing more to wait for once the program is asked to stop or its server thread ended.
    if (state.user_requested_exit.is_set() || server_gone()) return false;
    bool failed = false;
    try {
      const int status = platform::http_status("127.0.0.1", state.server_port, path,
                                               services.timings.readiness_request);
      if (status == 200) return true;
      // Another instance (or program) on the port answers 404 for our id: that is no success.
      failed = status >= 400;
    } catch (const platform::ProbeError&) {
      failed = true;
    }
    if (failed) state.user_requested_exit.wait_for(services.timings.readiness_pause);
  }
  return false;
}

void shutdown_backend(ShellState& state, const ShellServices& services, std::string_view reason) {
  http::Server* server = nullptr;
  bool still_starting = false;
  {
    std::unique_lock lock(state.server_state.start_mutex, std::defer_lock);
    bool locked = lock.try_lock_for(services.timings.shutdown_join);
    if (state.server_state.shutdown_started.exchange(true)) return;
    // A start that ended just now has published its server; one still going sees the flag when
    // it ends and stops its server itself.
    if (!locked) locked = lock.try_lock();
    still_starting = !locked;
    if (locked) server = state.server_state.server.load();
  }
  // Every step is taken whatever the one before met (and asked again while memory is short): a
  // log line that could not be written never keeps the server from stopping.
  last_resort::persist("[shell] shutdown", [&] {
    services.log.write("shutdown requested: " + std::string(reason));
    if (still_starting) services.log.write("server still starting; the stop goes on without it");
  }, 20);
  last_resort::persist("[shell] removing the runtime marker", [&] { remove_runtime_marker(state, services); });
  // The listener first, so nothing new is taken; then the work is cut (a worker waiting on a
  // child would otherwise hold the server's stop); the server then hands over the replies of
  // the work it took before it closes the connections.
  if (server) last_resort::persist("[shell] closing the listener", [&] { server->begin_stop(); });
  if (services.end_work) last_resort::persist("[shell] ending the work", [&] { services.end_work(); });
  if (server) last_resort::persist("[shell] stopping the server", [&] { server->stop(); });
  if (services.finish_stores) last_resort::persist("[shell] finishing the stores", [&] { services.finish_stores(); });
  const auto& thread = state.server_state.thread;
  if (thread && !thread->is_current() && !still_starting) thread->wait_for(services.timings.shutdown_join);
  last_resort::persist("[shell] shutdown", [&] {
    if (thread && thread->alive()) {
      services.log.write("backend thread did not stop within 8 seconds");
    } else {
      services.log.write("backend stopped");
    }
  }, 20);
}

}  // namespace morvat::shell
