#pragma once
// Everything around the native windows that is not the launcher's own sequence: the
// application data and browser profile folders, the check that windows can be shown at all,
// the program's desktop identity, the two script bridges, the main window's event handlers and
// the splash hand-over. The window geometry and its saved state are window_state.hpp's.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/env.hpp"
#include "core/json.hpp"
#include "platform/window_facility.hpp"
#include "shell/shell_state.hpp"
#include "shell/window_state.hpp"

namespace morvat::shell {

namespace fs = std::filesystem;

// The primary monitor's work area as the geometry code asks for it: the display's work area,
// else its screen size at 0, 0; throws when the display reports neither.
WorkAreaProbe work_area_probe(platform::DisplayMetrics& display);
// Every monitor's work area (the primary first); empty when unknown.
std::vector<WorkArea> work_areas(platform::DisplayMetrics& display);

// What the window-state store needs of a facility window: its id and its live geometry.
WindowRef window_ref(platform::Window& window);

// The application data folder (see locations::app_data_dir), created when missing; a failure to
// create it is ignored and the path returned all the same.
fs::path app_data_dir(const Environment& env);

// The first writable browser profile folder of: <app data>/webview-profile,
// <program>/data/webview-profile, <temp>/MorvatAI/webview-profile. Each is created and proved
// with a ".write-test" file; the choice and every unusable candidate are logged. Throws
// std::runtime_error "无法创建可写 WebView2 用户目录: <last error>" when none is usable.
fs::path webview_profile_dir(const ShellServices& services, const fs::path& base_dir);

// True when the facility can show windows here; logs the finding.
bool webview_runtime_available(const ShellServices& services);

// Sets the program's desktop identity; a failure is logged and ignored.
void set_app_id(const ShellServices& services);

// The splash page's bridge: animation_finished() sets the flag; later calls change nothing.
class SplashApi final : public platform::ScriptBridge {
 public:
  explicit SplashApi(std::shared_ptr<ShellState> state) : state_(std::move(state)) {}
  std::vector<std::string> methods() const override { return {"animation_finished"}; }
  Json call(std::string_view method) override;

 private:
  std::weak_ptr<ShellState> state_;  // the state holds the splash window, which holds this
};

// The main page's bridge: open_runtime_log_directory() shows the folder of the runtime
// diagnostics log and answers {"ok": true}, or {"ok": false} when that fails.
class RuntimeDiagnosticApi final : public platform::ScriptBridge {
 public:
  RuntimeDiagnosticApi(const Environment& env, platform::Opener& opener)
      : env_(env), opener_(opener) {}
  std::vector<std::string> methods() const override { return {"open_runtime_log_directory"}; }
  Json call(std::string_view method) override;

 private:
  const Environment& env_;
  platform::Opener& opener_;
};

void on_main_loaded(ShellState& state, const ShellServices& services);
// Saves the state, marks the user's exit and the closed window, destroys the splash.
void on_main_closing(ShellState& state, const ShellServices& services, WindowStateStore& store,
                     platform::Window& window);
// Saves the state; marks the window closed only when it had loaded or been shown.
void on_main_closed(ShellState& state, const ShellServices& services, WindowStateStore& store,
                    platform::Window& window);

// The five handlers of every main window, in the order loaded, resized, moved, closing, closed.
platform::WindowEvents main_window_events(std::shared_ptr<ShellState> state,
                                          const ShellServices& services, WindowStateStore& store);

// The splash hand-over, run once on the loop's start thread: waits the splash delay, then for
// the animation (bounded), then for the main page (bounded); shows the main window unless the
// user has already asked to exit, and destroys the splash.
void load_initial_url(ShellState& state, const ShellServices& services);

}  // namespace morvat::shell
