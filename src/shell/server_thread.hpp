#pragma once
// The local HTTP server inside the desktop process: the check that the fixed port is free, the
// inbound firewall rule, the address shown for the local network, the body of the server
// thread, the wait until the server answers for this very process, and the one-time shutdown.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell_state.hpp"

namespace morvat::http {
class Server;
}

namespace morvat::shell {

// True when nothing accepts a TCP connection on 127.0.0.1:port within `timeout`. The program's
// own start does not ask it: it holds its port before anything else (StartClaim), which also
// meets a program that listens on another address only.
bool is_port_free(std::uint16_t port, milliseconds timeout);

// The address of the interface that leads to the outside; "127.0.0.1" when none.
std::string get_lan_ip();

// The argument lists (after the program) that delete and add the inbound rule for `port`.
std::vector<std::string> firewall_delete_arguments(std::uint16_t port);
std::vector<std::string> firewall_add_arguments(std::uint16_t port);

// Replaces the inbound firewall rule named after the product for TCP on `port` by running
// `program` (the Windows netsh) twice. Where the platform has no such rule to manage
// (`program` empty, as on Linux: a desktop firewall there is not ours to change) it only writes
// a launch-log line. Reports its failures on the console and in the launch log; never throws.
void add_firewall_rule(const ShellServices& services, std::uint16_t port,
                       const std::optional<std::filesystem::path>& program);

// A server that cannot serve (it could not start, or the process may open too few descriptors
// for it): "FATAL: HTTP server failed: <what>" and the failure's detail in the launch log, the
// box "程序启动失败：…", then services.exit_now(1).
void end_server_failure(const ShellServices& services, const std::exception& failure);

// The body of the server thread: starts `server` (bind, start-up hook, accept), records it in
// the state and blocks until it is stopped. A failure to start is fatal: launch log, error
// box "程序启动失败：…", then services.exit_now(1).
void run_server(ShellState& state, const ShellServices& services, http::Server& server);

// Asks GET /__runtime/<instance_id> on 127.0.0.1:<port> up to twice `limit` times (default:
// the timings' limit); true at the first 200. A try that fails or answers an error status is
// followed by the readiness pause, another status by the next try at once. False at once when
// the program is asked to stop (state.user_requested_exit) or the server thread has ended.
bool wait_ready(const ShellState& state, const ShellServices& services,
                std::string_view instance_id, std::optional<int> limit = std::nullopt);

// Stops the server once per process: writes "shutdown requested: <reason>", removes the runtime
// marker when it names this process, closes the server's listener (http::Server::begin_stop),
// ends the program's other work (services.end_work: waits, jobs, child programs), stops the
// server (which first hands over the replies of the work that was cut, within its bound), lets
// the cut work end and the stores take their last steps (services.finish_stores, bounded) and
// waits for its thread (bounded). A server still in
// its start (its start-up hook) is waited for within the same bound, then left to the process end.
// Later calls do nothing. Call on the main thread.
void shutdown_backend(ShellState& state, const ShellServices& services, std::string_view reason);

}  // namespace morvat::shell
