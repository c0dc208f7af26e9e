/*
 * Runs the program in one of two modes: a bare window onto a server that is already there, or the
 * full mode with its own server, splash and main window. The full mode goes through `start_up`,
 * which ends early with an exit code or leaves a server that answers, and then `window_phase`,
 * which blocks in the window loop and afterwards decides from flags what to do. Both work on one
 * shared ShellState, also held by the stop handler and the threads. Its exit flag is what ends the
 * waits, and it must be up before the windows are destroyed, or the end of the loop is taken for a
 * failure.
 */
#include "shell/launcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>
#include <typeinfo>

#include "core/numbers.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "http/server.hpp"
#include "media/image.hpp"
#include "shell/runtime_marker.hpp"
#include "shell/server_thread.hpp"
#include "shell/start_claim.hpp"
#include "shell/start_sweep.hpp"
#include "shell/version.hpp"

namespace morvat::shell {

namespace {

const std::string SEPARATOR(50, '=');
constexpr const char* WINDOW_FAILED_TEXT =
    "Morvat 原生窗口创建失败。请检查 Microsoft Edge WebView2 Runtime 后重试。";

const char* py_bool(bool value) { return value ? "True" : "False"; }

// The value right after the first occurrence of `option` among the arguments (after the
// program path); nullopt when the option is absent; throws when it is the last argument.
std::optional<std::string> option_value(const std::vector<std::string>& argv,
                                        std::string_view option) {
  // The search stops at the first match, so a repeated option keeps its first value.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] != option) continue;
    if (i + 1 >= argv.size()) throw std::invalid_argument(std::string(option) + " needs a value");
    return argv[i + 1];
  }
  return std::nullopt;
}

// Checks the range before the cast, which would otherwise wrap: 70000 would become port 4464. The
// exception ends the shell-only run with its failure box and code 12.
std::uint16_t port_value(const std::string& text) {
  const auto port = num::parse_int(text);
  if (!port || *port < 1 || *port > 65535) {
    throw std::invalid_argument("not a port number: " + text);
  }
  return static_cast<std::uint16_t>(*port);
}

std::optional<fs::path> icon_file(const fs::path& static_dir) {
  const fs::path icon = static_dir / "images" / "MORVAT_Varsel_MultiSize.ico";
  std::error_code ec;
  if (fs::is_regular_file(icon, ec)) return icon;
  // A missing icon is no error; the window is opened without one.
  return std::nullopt;
}

std::string position_text(const std::optional<WindowPosition>& position) {
  if (!position) return "None";
  return "(" + std::to_string(position->x) + ", " + std::to_string(position->y) + ")";
}

std::string text_member(const Json& record, const char* key) {
  const Json* v = value::get(record, key);
  return v ? value::text_form(*v) : std::string("None");
}

std::optional<platform::WindowPosition> facility_position(const WindowGeometry& geometry) {
  if (!geometry.position) return std::nullopt;
  return platform::WindowPosition{geometry.position->x, geometry.position->y};
}

// Serves the first main window, created hidden while the splash shows, and the windows re-created
// after a close, which are shown at once. All of them load the same `main_url`, and each gets a
// bridge object of its own.
platform::WindowOptions main_window_options(const ShellState& state, const WindowGeometry& geometry,
                                            bool hidden, const ShellServices& services,
                                            const Environment& env) {
  platform::WindowOptions o;
  o.title = std::string(PRODUCT_TITLE);
  o.url = state.main_url;
  o.width = geometry.width;
  o.height = geometry.height;
  o.position = facility_position(geometry);
  o.min_width = kMainMinWidth;
  o.min_height = kMainMinHeight;
  o.resizable = true;
  o.hidden = hidden;
  o.frameless = false;
  o.background = "#2c2f33";
  o.bridge = std::make_shared<RuntimeDiagnosticApi>(env, services.opener);
  return o;
}

// Keeps serving without a window until the server thread ends or the user asks to exit; says
// where the front end can be opened instead.
void failure_wait(const ShellState& state, const ShellServices& services) {
  services.out("  窗口无法打开，请在浏览器中访问: http://127.0.0.1:" +
               std::to_string(state.server_port) + "/img2img-lite");
  while (!state.user_requested_exit.is_set() && state.backend_alive()) {
    // Waiting on the flag instead of sleeping lets a stop request end the loop at once. The
    // time-out only bounds how late the end of the server thread is noticed.
    state.user_requested_exit.wait_for(services.timings.keep_alive_poll);
  }
}

// Only chooses the reason text given to the shutdown. `stop` may be null, which counts as no
// signal.
bool stop_signalled(const ShellServices& services) {
  return services.stop && services.stop->requested();
}

// After a wait that a stop request (or the user) ended: the one-time shutdown.
void shutdown_if_asked(ShellState& state, const ShellServices& services) {
  // When the wait ended because the server thread was gone, the flag is down and no shutdown is
  // run.
  if (state.user_requested_exit.is_set())
    shutdown_backend(state, services, stop_signalled(services) ? "stop-signal" : "user-requested-exit");
}

// Steps F1 to F25: everything before the window phase. Returns an exit code when the start
// must end here.
std::optional<int> start_up(ShellState& state, const LaunchTarget& target,
                            const ShellServices& services,
                            const LauncherOptions& options,
                            const std::shared_ptr<ShellState>& shared_state) {
  const Locations& loc = target.locations;
  const ProcessFacts& facts = target.process;
  LaunchLog& log = services.log;
  // Set before the first log line that uses it; the log itself was built by the caller.
  state.exe_dir = exe_dir_of(facts.argv);

  log.write(SEPARATOR);
  log.write("Starting " + std::string(PRODUCT_TITLE));

  Json three_d = target.three_d_config ? target.three_d_config() : Json::object();
  // A configuration that is not an object is treated as empty, so the three lines below read
  // "None" and the start goes on.
  if (!three_d.is_object()) three_d = Json::object();
  for (const auto& [label, key] : {std::pair{"3D provider = ", "provider"},
                                   std::pair{"3D model = ", "model"},
                                   std::pair{"3D endpoint = ", "endpoint"}}) {
    const std::string line = label + text_member(three_d, key);
    services.out(line);
    log.write(line);
  }
  diagnostics::runtime_diagnostic_write(target.runtime_log, "THREE_D_CONFIG", three_d);
  diagnostics::runtime_diagnostic_write(
      target.runtime_log, "SESSION_START",
      Json{{"runtime_html_path", (loc.base_dir / "static" / "img2img-lite.html").string()},
           {"runtime_js_path", (loc.base_dir / "static" / "js" / "vrtn-client.js").string()},
           {"client_asset_build_id", std::string(CLIENT_ASSET_BUILD_ID)}});
  const Json host = diagnostics::host_environment_probe(services.env, services.windows.animations_enabled());
  diagnostics::runtime_diagnostic_write(target.runtime_log, "HOST_ENVIRONMENT", host);
  log.write("HOST_ENVIRONMENT: " + value::repr(host));

  // Passed to the file checks below so that they answer false instead of throwing; its value is
  // not read.
  std::error_code ec;
  log.write("Executable: " + facts.executable.string());
  log.write(std::string("Compiler: g++ ") + __VERSION__);
  log.write("CWD: " + facts.cwd.string());
  log.write("ExeDir: " + state.exe_dir.string());
  log.write(std::string("frozen: ") + py_bool(target.packaging.frozen));
  log.write(std::string("compiled: ") + py_bool(target.packaging.compiled));
  log.write("Main module: " + facts.executable.string());
  log.write("argv[0]: " + (facts.argv.empty() ? std::string("N/A") : facts.argv.front()));
  log.write("tempdir: " + facts.temp_dir.string());
  // The listing is for information only: a temporary folder that cannot be read costs a log line
  // and not the start.
  try {
    for (const fs::directory_entry& entry : fs::directory_iterator(facts.temp_dir)) {
      if (!entry.path().filename().string().starts_with("onefile_")) continue;
      log.write("  onefile temp: " + entry.path().string());
      log.write(std::string("    static exists: ") +
                py_bool(fs::is_directory(entry.path() / "static", ec)));
    }
  } catch (const std::exception& e) {
    log.write(std::string("  temp scan error: ") + e.what());
  }
  log.write("BASE_DIR: " + loc.base_dir.string());
  log.write("STATIC_DIR: " + loc.static_dir.string());
  log.write(std::string("STATIC_DIR exists: ") + py_bool(fs::is_directory(loc.static_dir, ec)));
  // The server's parts are linked into the program, all but libvips, whose module is loaded at
  // the first picture: here it is only looked for, so a start does not pay for loading it.
  for (const char* component : {"HTTP engine", "HTTP server", "libcurl", "libvips", "request models"}) {
    const std::string missing = std::string_view(component) == "libvips" ? media::image_module_missing() : "";
    // A missing module is logged and nothing more; the start is not ended by it.
    log.write(missing.empty() ? std::string("  OK: ") + component : std::string("  MISSING: ") + component + " - " + missing);
  }
  const platform::DescriptorLimit& fds = target.descriptors;
  log.write("Open files limit: " + std::to_string(fds.soft) +
            (fds.soft != fds.soft_before ? " (raised from " + std::to_string(fds.soft_before) + ")" : std::string()) +
            ", hard " + std::to_string(fds.hard));
  log.write("Module check OK - entering get_lan_ip");
  log.write("get_lan_ip defined - validating fixed runtime port");

  state.server_port = options.port;
  // A port the process holds already was claimed before anything changed (StartClaim).
  if (!options.port_held && !is_port_free(state.server_port, services.timings.port_probe)) {
    // The returned 1 becomes the exit code. No server thread or window exists yet, so nothing has
    // to be shut down.
    return end_failed_check(services, port_taken_message(state.server_port));
  }
  // Checked before the server starts, because a server without its start page would only give an
  // empty window.
  if (!fs::is_regular_file(loc.static_dir / "img2img-lite.html", ec)) {
    return end_failed_check(services, "未找到启动页面 static/img2img-lite.html。");
  }
  log.write("fixed runtime port verified: " + std::to_string(state.server_port));
  // No other full instance runs (the port, and the folders the start claims before the
  // application is assembled), so no temporary is still being written.
  sweep_start_leftovers(loc, services.env, target.packaging);
  // Both paths are set before this function starts the server thread, so the threads that share
  // the state find them in place. The loop after a closed window polls the second one.
  state.runtime_marker_path = loc.data_dir / "runtime-state.json";
  state.ui_reopen_request_path = loc.data_dir / "runtime-ui-reopen.request";

  log.write("fixed runtime port validation done - entering add_firewall_rule");
  log.write("add_firewall_rule defined - calling add_firewall_rule()");
  add_firewall_rule(services, state.server_port, options.firewall_program);
  log.write("add_firewall_rule done - calling get_lan_ip()");
  const std::string lan_ip = get_lan_ip();
  log.write("lan_ip=" + lan_ip + " - calling print startup info");

  const std::string port = std::to_string(state.server_port);
  services.out("");
  services.out(SEPARATOR);
  services.out("  " + std::string(PRODUCT_TITLE));
  services.out(SEPARATOR);
  services.out("  Local:   http://127.0.0.1:" + port + "/img2img-lite");
  services.out("  LAN:     http://" + lan_ip + ":" + port + "/");
  services.out("  当前加载文件: static/img2img-lite.html");
  services.out("  当前版本: TVK V1.x (" + current_app_version(loc.base_dir) + ")");
  services.out("  BaseDir: " + loc.base_dir.string());
  services.out("  Press Ctrl+C to stop.");
  services.out(SEPARATOR);
  services.out("");

  log.write(std::string("Static dir exists: ") +
            py_bool(fs::is_directory(loc.base_dir / "static", ec)));
  // A stop asked for during the start ends it here, as the user's close would end the program.
  const auto stopped_while_starting = [&] {
    // Leaves the decision to the caller: true means that the shutdown has been run and the start
    // must return.
    if (!state.user_requested_exit.is_set()) return false;
    log.write("stop requested while starting");
    shutdown_backend(state, services, "stop-signal");
    return true;
  };
  // Tested once before the server thread exists and once after the wait for it. The 0 makes a stop
  // during the start a normal end.
  if (stopped_while_starting()) return 0;
  auto server_thread = std::make_shared<DaemonThread>();
  http::Server& server = target.server;
  try {
    // The thread holds its own share of the state but only references to `services` and `server`,
    // so those two must outlive it.
    server_thread->start("morvat-backend", [shared_state, &services, &server] {
      run_server(*shared_state, services, server);
    }, services.start_thread);
  } catch (const std::exception& e) {
    log.write(std::string("FATAL: ") + e.what());
    // Goes on to `run_full_mode`, which prints the message and returns 1.
    throw;
  }
  // Handed over only after the start succeeded, so a failed start leaves no thread in the state.
  state.server_state.thread = std::move(server_thread);

  const bool ready = wait_ready(state, services, target.instance_id);
  log.write(std::string("server ready: ") + py_bool(ready));
  // Tested before `ready`: a stop during the wait can also leave the server not ready, and that
  // must end with 0 and not with the time-out box.
  if (stopped_while_starting()) return 0;
  if (!ready) {
    msgbox(services, "服务启动超时，请重试或联系作者。", platform::MessageIcon::Error);
    return 1;
  }
  // Written only once the server has answered, so the marker does not announce a server that is
  // still starting or has failed to.
  write_runtime_marker(state, services, target.instance_id, facts.executable);

  // Both addresses must be filled in before the window phase, which copies them into the window
  // options.
  state.splash_url = fresh_url(state.server_port, "/__splash");
  state.main_url = fresh_url(state.server_port, "/img2img-lite");
  // No exit code means that the window phase may begin.
  return std::nullopt;
}

// Steps W1 to W18 and the after-loop handling E; throws to the window phase's failure handling.
int window_phase(const std::shared_ptr<ShellState>& shared_state, const LaunchTarget& target,
                 const ShellServices& services, std::shared_ptr<DaemonThread>& watcher) {
  ShellState& state = *shared_state;
  LaunchLog& log = services.log;
  set_app_id(services);
  if (!webview_runtime_available(services)) {
    // Thrown before a window exists. The catch in `run_full_mode` reports it and keeps the server
    // running for use in a browser.
    throw platform::WindowError("未检测到可用的网页窗口组件: " +
                                services.windows.unavailable_reason().value_or(""));
  }
  const fs::path profile = webview_profile_dir(services, target.locations.base_dir);
  const LogFn log_line = [&log](std::string_view line) { log.write(line); };
  platform::DisplayMetrics& display = services.windows.display();
  WindowStateStore store(
      WindowStateStore::state_dirs(app_data_dir(services.env), target.locations.base_dir),
      log_line);
  // Computed once and used for the first window, its first stored record and each window
  // re-created later, which is therefore created with the start-up geometry.
  const WindowGeometry main_geometry =
      store.restore(window_geometry(work_area_probe(display), log_line), work_areas(display));
  const WindowGeometry splash_geometry =
      centered_geometry(work_area_probe(display), 640, 420, log_line);
  const std::optional<fs::path> icon = icon_file(target.locations.static_dir);
  log.write("webview geometry: " + std::to_string(main_geometry.width) + "x" +
            std::to_string(main_geometry.height) + " pos=" + position_text(main_geometry.position));
  log.write("webview splash geometry: " + std::to_string(splash_geometry.width) + "x" +
            std::to_string(splash_geometry.height) +
            " pos=" + position_text(splash_geometry.position));
  log.write("webview profile: " + profile.string());

  auto main_window = services.windows.create_window(
      main_window_options(state, main_geometry, true, services, services.env));
  // From here on a stop request finds the window and can destroy it.
  state.set_main_window(main_window);
  // The position is passed as unset when there is none, so that "no position" is not mistaken for
  // the corner at (0, 0).
  store.persist(
      window_ref(*main_window),
      {main_geometry.width, main_geometry.height,
       main_geometry.position ? std::optional<int>(main_geometry.position->x) : std::nullopt,
       main_geometry.position ? std::optional<int>(main_geometry.position->y) : std::nullopt});

  platform::WindowOptions splash;
  splash.title = std::string(PRODUCT_TITLE);
  splash.url = state.splash_url;
  splash.width = splash_geometry.width;
  splash.height = splash_geometry.height;
  splash.position = facility_position(splash_geometry);
  // The same 640 by 420 that the centred position was computed for; with resizing off, the splash
  // keeps that size.
  splash.min_width = 640;
  splash.min_height = 420;
  splash.resizable = false;
  splash.frameless = true;
  splash.background = "#000000";
  splash.bridge = std::make_shared<SplashApi>(shared_state);
  state.set_splash_window(services.windows.create_window(splash));

  // Attached before the loop runs, so the events it delivers find their handlers.
  main_window->set_events(main_window_events(shared_state, services, store));
  try {
    auto started = std::make_shared<DaemonThread>();
    started->start("morvat-ui-reopen",
                   [shared_state, &services] { watch_ui_reopen_requests(*shared_state, services); },
                   services.start_thread);
    // An out parameter and not the return value, so the caller can still wait for the watcher when
    // a later step throws. It is set only once the thread runs; until then it stays null and the
    // caller skips the wait.
    watcher = std::move(started);
  } catch (const std::exception& e) {
    // The window works without it: only a second launch's request to bring the open window
    // forward goes unanswered (one made after the window was closed is still taken below).
    log.write(std::string("ui re-open watcher not started: ") + e.what());
  }

  // A stop that came before the windows were registered had nothing to destroy. Entering the loop
  // then would wait for a close that nobody asks for again.
  if (!state.user_requested_exit.is_set()) {
    // Blocks until the window loop ends. The first addresses are loaded by the start callback, so
    // it needs the running loop.
    services.windows.run({.profile_dir = profile,
                          .icon = icon,
                          .start = [shared_state, &services] {
                            load_initial_url(*shared_state, services);
                          }});
  }

  // Tested before `main_window_closed`: when both flags are up, the server is shut down and not
  // kept for another window.
  if (state.user_requested_exit.is_set()) {
    log.write("webview event loop exited after explicit user close");
    shutdown_backend(state, services,
                     stop_signalled(services) ? "stop-signal" : "user-requested-window-close");
    return 0;
  }
  if (state.main_window_closed.is_set()) {
    log.write(
        "webview event loop exited after UI close; backend remains available for native-shell "
        "reuse");
    // The server stays up without a window here, until an exit is asked for or its thread ends.
    // Each request found in the meantime opens one new window on this same thread.
    while (!state.user_requested_exit.is_set() && state.backend_alive()) {
      // The exit flag comes first in the condition, so a request is not consumed once the program
      // is ending.
      if (!state.user_requested_exit.is_set() &&
          consume_ui_reopen_request(state.ui_reopen_request_path)) {
        try {
          // Looks again because a stop may have come while the request was being consumed.
          if (state.user_requested_exit.is_set()) break;
          // Lowered before the new window exists, so that the flag a close of that window raises
          // is not wiped out.
          state.main_window_closed.clear();
          auto again = services.windows.create_window(
              main_window_options(state, main_geometry, false, services, services.env));
          state.set_main_window(again);
          // Handlers belong to one window, so the new one needs its own set.
          again->set_events(main_window_events(shared_state, services, store));
          // Blocks again until this window is closed. The start callback is empty because there is
          // no splash to replace and the window was created visible.
          services.windows.run({.profile_dir = profile, .icon = icon, .start = {}});
          log.write("native UI shell recreated from runtime request");
        } catch (const std::exception& e) {
          // One failed attempt does not end the loop; the next request tries again.
          log.write(std::string("MORVAT_WEBVIEW_CREATE_FAILED: native UI recreation failed: ") +
                    e.what());
        }
      }
      // Also reached after a window was closed or failed to open, so requests are looked at no
      // more often than once per poll.
      std::this_thread::sleep_for(services.timings.keep_alive_poll);
    }
    return 0;
  }
  // Neither flag is up, so the loop ended without anyone closing the window; this is handled like
  // a window that could not be created.
  handle_webview_create_failed(state, services, "webview event loop exited before intentional close");
  failure_wait(state, services);
  shutdown_if_asked(state, services);
  return 0;
}

}  // namespace

// Only the first argument after the program path counts: with "--port 3000 --ui-shell-only" the
// full mode is run.
bool is_shell_only(const std::vector<std::string>& argv) {
  return argv.size() >= 2 && (argv[1] == "--ui-shell-only" || argv[1] == "/ui-shell-only");
}

int run_shell_only(const std::vector<std::string>& argv, const ShellServices& services,
                   const fs::path& static_dir) {
  try {
    // No server is started in this mode. The window only points at the port, so another process
    // must already be answering there.
    std::uint16_t port = SERVER_PORT;
    if (auto value = option_value(argv, "--port")) port = port_value(*value);
    try {
      services.windows.set_app_id(APP_USER_MODEL_ID);
    } catch (const std::exception&) {
      // The desktop identity is a nicety; the window opens without it.
    }
    // A profile folder used by this mode unless the option names another; a relative path given
    // there is resolved against the working folder.
    fs::path profile = locations::app_data_dir(services.env) / "webview-shell-profile";
    if (auto value = option_value(argv, "--profile")) profile = fs::absolute(*value);
    // A folder that cannot be created ends the run with 12, like any other standard exception in
    // this block.
    fs::create_directories(profile);

    platform::WindowOptions o;
    o.title = std::string(PRODUCT_TITLE);
    o.url = fresh_url(port, "/img2img-lite");
    o.width = 1280;
    o.height = 860;
    o.min_width = 1180;
    o.min_height = 760;
    o.background = "#2c2f33";
    // The returned handle is dropped, because this mode attaches no events and never addresses the
    // window again.
    services.windows.create_window(o);
    services.windows.run({.profile_dir = profile, .icon = icon_file(static_dir), .start = {}});
    return 0;
  } catch (const std::exception&) {
    msgbox(services, WINDOW_FAILED_TEXT, platform::MessageIcon::Error);
    return 12;
  }
}

int run_full_mode(const LaunchTarget& target, const ShellServices& services,
                  const LauncherOptions& options) {
  // Shared ownership, because the stop handler and the threads hold the state too and may still
  // use it while this function is returning.
  auto shared_state = std::make_shared<ShellState>();
  ShellState& state = *shared_state;
  // A stop request (SIGTERM, SIGINT) ends the full mode as the user's close does: the exit flag
  // goes up and the windows are closed; the usual ends then stop the server and remove the
  // marker. The start and the window phase look at the flag before each step that waits, so a
  // request that came before the server answered or the windows existed ends them too.
  if (services.stop) {
    // Registered before the start begins, so a request during a slow start is not lost.
    services.stop->on_request([shared_state] {
      // Raised before the windows are destroyed: destroying them ends the window loop, and the
      // code after it reads this flag to tell a wanted end from a failure.
      shared_state->user_requested_exit.set();
      if (auto w = shared_state->main_window()) w->destroy();
      if (auto w = shared_state->splash_window()) w->destroy();
    });
  }
  try {
    if (auto code = start_up(state, target, services, options, shared_state)) {
      // Done on the early returns as well as at the end, so that the handler registered above does
      // not stay behind after the run.
      if (services.stop) services.stop->clear();
      return *code;
    }
  } catch (const std::exception& e) {
    if (services.stop) services.stop->clear();
    services.err(std::string("启动失败: ") + e.what());
    // Only exceptions from the start come here; a start that chose its own exit code has returned
    // above.
    return 1;
  }

  // Declared outside the try block, so the wait at the end reaches the thread even when the window
  // phase threw.
  std::shared_ptr<DaemonThread> watcher;
  int code = 0;
  try {
    code = window_phase(shared_state, target, services, watcher);
  } catch (const std::exception& e) {
    services.log.write(std::string("webview launch failed: ") + e.what());
    services.log.write("failure detail: " + describe_exception(e));
    // An exception after an exit was asked for, for example because a window was destroyed while
    // it was being set up, is part of closing: no failure box is shown and the server is stopped.
    if (state.user_requested_exit.is_set()) {
      shutdown_backend(state, services,
                       stop_signalled(services) ? "stop-signal"
                                                : "user-requested-window-close-after-webview-error");
    } else {
      handle_webview_create_failed(state, services, "webview launch exception");
      // The exit code stays 0 on this path, as the server went on serving without a window.
      failure_wait(state, services);
      shutdown_if_asked(state, services);
    }
  }
  // The watcher ends within one poll once the exit flag is set or the server has gone; give it
  // that long so it never outlives the state it reads when the process goes on.
  if (watcher) watcher->wait_for(2 * services.timings.reopen_poll + std::chrono::milliseconds(100));
  if (services.stop) services.stop->clear();
  return code;
}

// Reports to the console and the log but opens no message box, and returns the exit code so that
// callers can pass it on in one statement.
int end_failed_check(const ShellServices& services, std::string_view message) {
  services.out("ERROR: " + std::string(message));
  services.log.write("FATAL: " + std::string(message));
  return 1;
}

bool allow_diagnostic_browser_fallback(const Environment& env) {
  // An unset build type counts as "PRODUCTION", so the browser fallback stays off unless both
  // variables ask for it. " internal " is accepted here, while the second variable must be exactly
  // "1" after trimming: "true" is not enough.
  const std::string build = text::upper(text::trim(env.get_or("MORVAT_BUILD_TYPE", "PRODUCTION")));
  const std::string allow(text::trim(env.value("MORVAT_ALLOW_BROWSER_DIAGNOSTIC")));
  return build == "INTERNAL" && allow == "1";
}

void handle_webview_create_failed(const ShellState& state, const ShellServices& services,
                                  std::string_view reason) {
  services.log.write("MORVAT_WEBVIEW_CREATE_FAILED: " + std::string(reason));
  if (allow_diagnostic_browser_fallback(services.env)) {
    try {
      // A browser that opened replaces the message box; when opening it throws, the failure is
      // logged and the box is shown after all.
      services.opener.open_url(state.main_url);
      services.log.write("diagnostic browser fallback opened for internal build");
      return;
    } catch (const std::exception& e) {
      services.log.write(std::string("diagnostic browser fallback failed: ") + e.what());
    }
  }
  msgbox(services, WINDOW_FAILED_TEXT, platform::MessageIcon::Error);
}

void guard_standard_streams() noexcept {
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    // F_GETFD fails on a closed descriptor. Left closed, number 1 or 2 would go to the next file
    // or socket opened, and console output would be written into it.
    if (::fcntl(fd, F_GETFD) != -1) continue;
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0) continue;
    // `open` gives the lowest free number. With only 1 closed it returns 1 itself, so nothing is
    // copied and close-on-exec must be cleared by hand. With 0 closed as well it returns 0, which
    // is copied to 1 and then closed.
    if (null_fd != fd) {
      ::dup2(null_fd, fd);  // dup2 clears close-on-exec on the copy
      ::close(null_fd);
    } else {
      ::fcntl(fd, F_SETFD, 0);
    }
  }
  // A console pipe whose reader has gone gives write errors instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
}

[[noreturn]] void exit_process(int code) noexcept {
  // `_exit` skips the stdio flush along with exit handlers and static destructors, so buffered
  // output has to be written here. Skipping the destructors means that threads still running do
  // not see globals being torn down.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace morvat::shell
