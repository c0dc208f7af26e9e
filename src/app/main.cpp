// Entry point: the desktop launcher.
//
//   morvat                       assembles the application, serves it on port 3000 and shows it
//                                in a window; without a display it keeps serving and prints the
//                                address to open in a browser
//   morvat --ui-shell-only [--port N] [--profile DIR]
//                                one window onto an instance that already runs
//
// Every end of the process flushes the console and leaves through _exit (the server and the
// re-open watcher are daemon threads the process does not wait for).
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "core/locations.hpp"
#include "diagnostics/console.hpp"
#include "platform/command_runner.hpp"
#include "platform/message_box.hpp"
#include "platform/opener.hpp"
#include "platform/window_facility.hpp"
#include "shell/launcher.hpp"
#ifdef MORVAT_HAVE_GTK
#include "platform/webview_gtk.hpp"
#endif

namespace {

using namespace morvat;

// Why this process cannot show a window.
std::string no_window_reason(const Environment& env) {
#ifdef MORVAT_HAVE_GTK
  if (env.value("DISPLAY").empty() && env.value("WAYLAND_DISPLAY").empty()) {
    return "no graphical display (DISPLAY and WAYLAND_DISPLAY are not set)";
  }
#else
  (void)env;
#endif
  return "this build has no desktop window";
}

void stderr_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  shell::guard_standard_streams();
  const std::vector<std::string> args(argv, argv + argc);
  const Environment process_env = Environment::from_process();
  const ProcessFacts facts = ProcessFacts::of_this_process(argc, argv);
  const PackagingFlags packaging = PackagingFlags::of_this_build();

  platform::ProcessCommandRunner commands;
  platform::SystemOpener opener(commands, process_env.value("PATH"));
  // Real windows when this build has them and a display is there; otherwise the stand-in that
  // says why not (the launcher then keeps serving for a browser).
  std::unique_ptr<platform::WindowFacility> windows;
  std::unique_ptr<platform::MessageBox> message_box;
#ifdef MORVAT_HAVE_GTK
  if (!process_env.value("DISPLAY").empty() || !process_env.value("WAYLAND_DISPLAY").empty()) {
    auto gtk = std::make_unique<platform::GtkWindowFacility>(
        platform::GtkFacilityOptions{.opener = &opener, .downloads_dir = {}, .log = stderr_line});
    message_box = std::make_unique<platform::GtkMessageBox>(*gtk);
    windows = std::move(gtk);
  }
#endif
  if (!windows) {
    windows = std::make_unique<platform::HeadlessWindowFacility>(no_window_reason(process_env));
    message_box = std::make_unique<platform::NoDialogMessageBox>();
  }
  auto services = [&](shell::LaunchLog& log, const Environment& env) {
    return shell::ShellServices{.windows = *windows,
                                .message_box = *message_box,
                                .opener = opener,
                                .commands = commands,
                                .log = log,
                                .env = env,
                                .out = diagnostics::stdout_lines(),
                                .err = stderr_line,
                                .exit_now = [](int code) { shell::exit_process(code); }};
  };

  if (shell::is_shell_only(args)) {
    shell::LaunchLog no_log({});  // this mode writes no launch log
    const std::filesystem::path base_dir = locations::get_base_dir(packaging, facts);
    shell::exit_process(
        shell::run_shell_only(args, services(no_log, process_env), base_dir / "static"));
  }

  std::unique_ptr<app::App> app;
  try {
    app::AppConfig config;
    config.environment = process_env;
    config.process = facts;
    config.packaging = packaging;
    config.port = shell::SERVER_PORT;
    app = app::assemble_app(std::move(config));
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
                                   .three_d_config = {}};
  shell::exit_process(shell::run_full_mode(target, services(log, app->env())));
}
