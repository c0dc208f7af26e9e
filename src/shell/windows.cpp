/*
 * Connects the windowing facility to the launcher's shared state: it measures screens, picks a
 * browser profile folder, answers script calls and reacts to window events. Event handlers set
 * flags in ShellState, and load_initial_url waits on some of them before it shows the main window
 * and removes the splash. Resize, move and close events also feed the window-state store. The
 * handlers hold the state weakly but the services and the store by plain reference, so those two
 * must outlive them.
 */
#include "shell/windows.hpp"

#include <exception>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/locations.hpp"
#include "diagnostics/runtime_log.hpp"

namespace morvat::shell {

namespace {

// Creates `folder`, writes and removes ".write-test" in it; throws std::system_error.
void prove_writable(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path probe = folder / ".write-test";
  {
    // The inner block closes the stream before the probe file is removed.
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    if (!out) throw std::system_error(errno, std::generic_category(), probe.string());
    out << "ok";
    // Buffered text may reach the file only here, so the check that follows is what notices a full
    // disk; an error in the stream's destructor would go unseen.
    out.flush();
    if (!out) throw std::system_error(errno, std::generic_category(), probe.string());
  }
  fs::remove(probe);
}

const char* py_bool(bool value) { return value ? "True" : "False"; }

}  // namespace

WorkAreaProbe work_area_probe(platform::DisplayMetrics& display) {
  // Holds the display by reference and measures anew at each call, so the display must outlive the
  // probe.
  return [&display]() -> WorkArea {
    if (const auto area = display.work_area()) {
      return {area->left, area->top, area->width, area->height};
    }
    if (const auto screen = display.screen_size()) return {0, 0, screen->width, screen->height};
    throw std::runtime_error("no display to measure");
  };
}

std::vector<WorkArea> work_areas(platform::DisplayMetrics& display) {
  std::vector<WorkArea> out;
  for (const platform::Rect& r : display.all_work_areas()) {
    out.push_back({r.left, r.top, r.width, r.height});
  }
  return out;
}

WindowRef window_ref(platform::Window& window) {
  // Refers to the window itself, so a WindowRef must not be kept longer than the window it was
  // made from.
  return {window.uid(), [&window](WindowMember member) {
            switch (member) {
              case WindowMember::Width: return window.width();
              case WindowMember::Height: return window.height();
              case WindowMember::X: return window.x();
              case WindowMember::Y: return window.y();
            }
            // Reached only by a value outside the four enumerators.
            return 0;
          }};
}

fs::path app_data_dir(const Environment& env) {
  const fs::path folder = locations::app_data_dir(env);
  std::error_code ec;
  // The error code is dropped on purpose: webview_profile_dir, for one, tests its folder below
  // this path itself and moves on when that fails.
  fs::create_directories(folder, ec);
  return folder;
}

fs::path webview_profile_dir(const ShellServices& services, const fs::path& base_dir) {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  // A failed lookup of the temporary folder must not cost the two candidates ahead of it, so a
  // fixed path stands in.
  if (ec) temp = "/tmp";
  const std::vector<fs::path> candidates = {
      app_data_dir(services.env) / "webview-profile",
      base_dir / "data" / "webview-profile",
      temp / "MorvatAI" / "webview-profile",
  };
  // Kept outside the loop because the final exception needs it. It ends up with the last
  // candidate's reason; the earlier ones are only in the log.
  std::string last_error;
  for (const fs::path& candidate : candidates) {
    try {
      prove_writable(candidate);
      services.log.write("webview profile writable: " + candidate.string());
      return candidate;
    } catch (const std::exception& e) {
      last_error = e.what();
      services.log.write("webview profile candidate unavailable: " + candidate.string() + ": " +
                         last_error);
    }
  }
  throw std::runtime_error("无法创建可写 WebView2 用户目录: " + last_error);
}

bool webview_runtime_available(const ShellServices& services) {
  // The facility gives a reason only for being unable to show windows, so an empty optional means
  // yes.
  const std::optional<std::string> reason = services.windows.unavailable_reason();
  services.log.write(std::string("webview runtime available: ") + py_bool(!reason) +
                     (reason ? " reason=" + *reason : std::string()));
  return !reason;
}

void set_app_id(const ShellServices& services) {
  try {
    services.windows.set_app_id(APP_USER_MODEL_ID);
  } catch (const std::exception& e) {
    services.log.write(std::string("set app user model id failed: ") + e.what());
  }
}

Json SplashApi::call(std::string_view method) {
  if (method != "animation_finished") throw platform::WindowError("unknown bridge method");
  // Once the state is gone the lock yields null, and the call does nothing but still answers null
  // to the page.
  if (auto state = state_.lock()) state->animation_finished.set();
  return nullptr;
}

Json RuntimeDiagnosticApi::call(std::string_view method) {
  if (method != "open_runtime_log_directory") throw platform::WindowError("unknown bridge method");
  try {
    opener_.open_folder(diagnostics::runtime_diagnostic_log_path(env_).parent_path());
    return Json{{"ok", true}};
  } catch (...) {
    return Json{{"ok", false}};
  }
}

void on_main_loaded(ShellState& state, const ShellServices& services) {
  state.main_loaded.set();
  services.log.write("webview main window loaded");
}

void on_main_closing(ShellState& state, const ShellServices& services, WindowStateStore& store,
                     platform::Window& window) {
  store.save(window_ref(window));
  // load_initial_url checks this flag after its waits; it keeps a window that is already closing
  // from being shown.
  state.user_requested_exit.set();
  state.main_window_closed.set();
  services.log.write("native UI close requested by user");
  // The splash has to go here too, because load_initial_url returns without destroying it once the
  // exit flag is set.
  if (auto splash = state.splash_window()) {
    try {
      splash->destroy();
    } catch (const std::exception& e) {
      services.log.write(std::string("splash cleanup during shutdown failed: ") + e.what());
    }
  }
}

void on_main_closed(ShellState& state, const ShellServices& /*services*/, WindowStateStore& store,
                    platform::Window& window) {
  // After an earlier save the remembered record supplies all four members, so this one does not
  // need to measure a window that has closed.
  store.save(window_ref(window));
  // A window that closes before its page ever loaded or was shown did not open: the launcher
  // reports that as a failed window rather than as a close.
  if (state.main_loaded.is_set() || state.main_window_shown.is_set()) {
    state.main_window_closed.set();
  }
}

platform::WindowEvents main_window_events(std::shared_ptr<ShellState> state,
                                          const ShellServices& services, WindowStateStore& store) {
  // The state holds the window and the window holds these handlers: a weak link breaks the
  // cycle.
  const std::weak_ptr<ShellState> weak = state;
  platform::WindowEvents events;
  events.loaded = [weak, &services](platform::Window&) {
    if (auto s = weak.lock()) on_main_loaded(*s, services);
  };
  // Resizing and moving touch only the store, so these two handlers need no link to the state.
  events.resized = [&store](platform::Window& w, int width, int height) {
    store.on_resized(window_ref(w), width, height);
  };
  events.moved = [&store](platform::Window& w, int x, int y) {
    store.on_moved(window_ref(w), x, y);
  };
  events.closing = [weak, &services, &store](platform::Window& w) {
    if (auto s = weak.lock()) on_main_closing(*s, services, store, w);
  };
  events.closed = [weak, &services, &store](platform::Window& w) {
    if (auto s = weak.lock()) on_main_closed(*s, services, store, w);
  };
  return events;
}

void load_initial_url(ShellState& state, const ShellServices& services) {
  try {
    std::this_thread::sleep_for(services.timings.splash_delay);
    // A wait that times out returns false and the hand-over goes on, so a silent page delays the
    // main window by at most the splash delay plus both limits.
    const bool animation = state.animation_finished.wait_for(services.timings.animation_wait);
    const bool main = state.main_loaded.wait_for(services.timings.main_load_wait);
    services.log.write(std::string("webview splash transition ready: animation=") +
                       py_bool(animation) + " main=" + py_bool(main));
    if (!main) {
      services.log.write(
          "INFO: webview loaded event not observed while hidden; showing main window after HTTP "
          "readiness");
    }
    // Tested after the waits, since the user may close the window during them.
    if (state.user_requested_exit.is_set()) return;
    // Has its own try so that a failed show still lets the splash be destroyed below.
    try {
      if (auto window = state.main_window()) window->show();
      // Stays unset when show throws; on_main_closed reads it together with main_loaded to tell
      // whether the window ever opened.
      state.main_window_shown.set();
    } catch (const std::exception& e) {
      services.log.write(std::string("webview main window show failed: ") + e.what());
    }
    try {
      if (auto splash = state.splash_window()) splash->destroy();
    } catch (const std::exception& e) {
      services.log.write(std::string("webview splash destroy failed: ") + e.what());
    }
  } catch (const std::exception& e) {
    services.log.write(std::string("webview startup transition failed: ") + e.what());
  }
}

}  // namespace morvat::shell
