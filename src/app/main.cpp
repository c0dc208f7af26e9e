// Entry point: the desktop launcher.
//
//   morvat                       assembles the application, serves it on port 3000 and shows it
//                                in a window; without a display it keeps serving and prints the
//                                address to open in a browser
//   morvat --ui-shell-only [--port N] [--profile DIR]
//                                one window onto an instance that already runs
//
// The soft limit of open files is raised to the hard one before anything else; the server fits
// its connection bound to it and does not start with too few to serve (exit status 1).
// SIGTERM, SIGINT, SIGHUP (the terminal it was started in closed) or SIGQUIT ends the full mode
// as the user's close does (the server stops, the runtime marker goes, exit code 0); a second one
// (other than a repeated SIGHUP) ends the process at once. SIGUSR1, SIGUSR2, SIGPIPE and the other signals that would end it by
// their default action without a fault of its own change nothing. Every end of the process
// flushes the console and leaves through _exit (the server and the re-open watcher are daemon
// threads the process does not wait for); before it, every child program the process started
// is ended by its process group: politely and reaped within a bound at an orderly end, killed
// outright at an abrupt one. An orderly end also lets the work it cut end and the stores take
// their last steps (App::finish_stores, bounded) before it leaves.
#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "core/last_resort.hpp"
#include "core/locations.hpp"
#include "diagnostics/console.hpp"
#include "http/server.hpp"
#include "platform/command_runner.hpp"
#include "platform/descriptors.hpp"
#include "platform/message_box.hpp"
#include "platform/opener.hpp"
#include "platform/process.hpp"
#include "platform/window_facility.hpp"
#include "platform/window_module.hpp"
#include "shell/start_claim.hpp"
#include "shell/stop_request.hpp"
#include "shell/launcher.hpp"
#include "shell/server_thread.hpp"

namespace {

using namespace morvat;

bool has_display(const Environment& env) {
  return !env.value("DISPLAY").empty() || !env.value("WAYLAND_DISPLAY").empty();
}

// Why this process cannot show a window.
std::string no_window_reason(const Environment& env, const std::string& module_error) {
#ifdef MORVAT_HAVE_WINDOW_MODULE
  if (!has_display(env)) {
    return "no graphical display (DISPLAY and WAYLAND_DISPLAY are not set)";
  }
  return "the window module could not be loaded: " + module_error;
#else
  (void)env;
  (void)module_error;
  return "this build has no desktop window";
#endif
}

void stderr_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// The signals that ask for the clean stop.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
// Signals that would end the process by their default action although nothing is wrong with it
// (a stray kill, a timer nobody set): ignored. SIGPIPE among them, also for the console
// (shell::guard_standard_streams). Faults (SIGSEGV, SIGABRT, ...) and the limits a user sets
// (SIGXCPU, SIGXFSZ) keep their default; a library that wants one of these installs its own
// handler over this. Children get the default of every signal back (platform/process).
constexpr int kHarmlessSignals[] = {SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT};

void ignore_harmless_signals() {
  for (int sig : kHarmlessSignals) std::signal(sig, SIG_IGN);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) std::signal(sig, SIG_IGN);
}

// The stop signals are taken by one thread (blocked everywhere else, before any other thread
// exists): the first asks the full mode to end cleanly, a second one ends the process at once.
// In the shell-only mode there is nothing to clean up, so the first one ends it. Without that
// thread the signals would stay blocked and the process deaf to them, so a start that cannot
// have it ends here (nothing has been started yet).
void watch_stop_signals(shell::StopRequest& stop, bool shell_only) {
  ignore_harmless_signals();
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : kStopSignals) sigaddset(&signals, sig);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    http::start_named_thread({}, "morvat-signals", [signals, &stop, shell_only] {
      int received = 0;
      sigwait(&signals, &received);
      if (shell_only) shell::exit_process(0);
      // Asked again while memory is short: a stop request lost here would leave the process deaf.
      last_resort::persist("[main] asking for the stop", [&stop] { stop.request(); });
      // A closing terminal hangs up more than once (the kernel, and the shell for its jobs): only
      // a second signal of another kind is someone who will not wait.
      do {
        sigwait(&signals, &received);
      } while (received == SIGHUP);
      platform::kill_children_now();
      shell::exit_process(1);
    }).detach();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "启动失败: %s\n", e.what());
    shell::exit_process(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  app::tune_allocator();
  // Before anything opens a descriptor; the server fits its connection bound to what this leaves.
  const platform::DescriptorLimit descriptors = platform::raise_descriptor_limit();
  shell::guard_standard_streams();
  const std::vector<std::string> args(argv, argv + argc);
  static shell::StopRequest stop_requested;
  watch_stop_signals(stop_requested, shell::is_shell_only(args));
  const Environment process_env = Environment::from_process();
  const ProcessFacts facts = ProcessFacts::of_this_process(argc, argv);
  const PackagingFlags packaging = PackagingFlags::of_this_build();

  platform::ProcessCommandRunner commands;
  platform::SystemOpener opener(commands, process_env.value("PATH"));
  // Real windows when this build has its window module and a display is there (the module is
  // loaded only then); otherwise the stand-in that says why not (the launcher then keeps serving
  // for a browser).
  std::unique_ptr<platform::WindowFacility> windows;
  std::unique_ptr<platform::MessageBox> message_box;
  std::string module_error;
#ifdef MORVAT_HAVE_WINDOW_MODULE
  if (has_display(process_env)) {
    auto module = platform::load_window_module(
        facts.executable.parent_path() / platform::WINDOW_MODULE_FILE,
        platform::WindowFacilityOptions{.opener = &opener, .downloads_dir = {}, .log = stderr_line},
        module_error);
    if (module) {
      windows = std::move(module->windows);
      message_box = std::move(module->message_box);
    }
  }
#endif
  if (!windows) {
    windows = std::make_unique<platform::HeadlessWindowFacility>(
        no_window_reason(process_env, module_error));
    message_box = std::make_unique<platform::NoDialogMessageBox>();
  }
  auto services = [&](shell::LaunchLog& log, const Environment& env, std::function<void()> end_work = {},
                      std::function<void()> finish_stores = {}) {
    return shell::ShellServices{.windows = *windows,
                                .message_box = *message_box,
                                .opener = opener,
                                .commands = commands,
                                .log = log,
                                .env = env,
                                .out = diagnostics::stdout_lines(),
                                .err = stderr_line,
                                .exit_now =
                                    [](int code) {
                                      platform::kill_children_now();
                                      shell::exit_process(code);
                                    },
                                .stop = &stop_requested,
                                .end_work = std::move(end_work),
                                .finish_stores = std::move(finish_stores)};
  };

  if (shell::is_shell_only(args)) {
    shell::LaunchLog no_log({});  // this mode writes no launch log
    const std::filesystem::path base_dir = locations::get_base_dir(packaging, facts);
    shell::exit_process(
        shell::run_shell_only(args, services(no_log, process_env), base_dir / "static"));
  }

  // Before anything of the start changes a file (an update's recovery, the sweeps, the stores): a
  // start that cannot serve, or that another one stands in the way of, ends here having changed
  // nothing; otherwise it holds its folders and its port for its whole life.
  std::optional<shell::StartClaim> claim;
  std::unique_ptr<app::App> app;
  const auto launch_log = [&] { return shell::LaunchLog::standard(shell::exe_dir_of(args), process_env); };
  try {
    app::AppConfig config;
    config.environment = process_env;
    config.process = facts;
    config.packaging = packaging;
    config.port = shell::SERVER_PORT;
    http::fit_to_descriptors(http::ServerLimits{}, descriptors.soft);
    claim.emplace(shell::StartClaim::take(app::app_locations(config), process_env, config.address, config.port));
    config.listener = claim->hand_over_listener();
    app = app::assemble_app(std::move(config));
  } catch (const shell::StartRefused& refused) {
    shell::LaunchLog log = launch_log();
    shell::exit_process(shell::end_failed_check(services(log, process_env), refused.what()));
  } catch (const http::DescriptorShortage& shortage) {
    shell::LaunchLog log = launch_log();
    shell::end_server_failure(services(log, process_env), shortage);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "启动失败: %s\n", e.what());
    shell::exit_process(1);
  }

  shell::LaunchLog log = shell::LaunchLog::standard(shell::exe_dir_of(args), app->env());
  const shell::LaunchTarget target{.server = app->server(),
                                   .locations = app->locations(),
                                   .runtime_log = app->runtime_log(),
                                   .instance_id = app->runtime_instance_id(),
                                   .packaging = packaging,
                                   .process = facts,
                                   .three_d_config =
                                       [&app] {
                                         // No job route at start-up: the local settings apply.
                                         return three_d::three_d_runtime_config(app->three_d_agent_services(), nullptr,
                                                                                nullptr)
                                             .to_json();
                                       },
                                   .descriptors = descriptors};
  int code = 1;
  if (!last_resort::attempt("[main] the full mode", [&] {
        code = shell::run_full_mode(target,
                                    services(log, app->env(), [&app] { app->end_work(); },
                                             [&app] { app->finish_stores(); }),
                                    {.port = shell::SERVER_PORT, .port_held = true, .firewall_program = std::nullopt});
      })) {
    // Short of memory on the way out: a stop that was asked for still ends as a stop.
    code = stop_requested.requested() ? 0 : 1;
  }
  // Every way the full mode ends comes here: what is still running ends before the process, and
  // the stores take their last steps (within their bound; what is left, the next start settles).
  last_resort::persist("[main] ending the work", [&app] { app->end_work(); });
  last_resort::persist("[main] finishing the stores", [&app] { app->finish_stores(); });
  shell::exit_process(code);
}
