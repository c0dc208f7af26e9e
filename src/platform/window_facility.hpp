#pragma once
// The desktop web-view facility: native windows that show pages of the local server, their
// events, an object per window that page scripts may call, a persistent browser profile, and
// the GUI loop. The shell drives windows only through this interface; the GTK/WebKitGTK
// implementation lives in webview_gtk*, tests use a fake, and HeadlessWindowFacility stands in
// where no window can be shown.
//
// Threads: create_window and run are called on the main thread. Window::show, restore and
// destroy, and invoke, may be called from any thread; the facility carries them out on its GUI
// thread, and on a window that has closed they do nothing. Events and bridge calls arrive on
// threads of the facility's choosing.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "platform/display.hpp"

namespace morvat::platform {

// A window or the loop could not be made or run.
struct WindowError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The global name under which a window's bridge object is visible to its page's scripts
// (window.morvatBridge). Each method returns a promise of the method's JSON result.
inline constexpr std::string_view SCRIPT_BRIDGE_NAME = "morvatBridge";

// An object whose methods the page of one window may call.
class ScriptBridge {
 public:
  virtual ~ScriptBridge() = default;
  // The names offered to the page.
  virtual std::vector<std::string> methods() const = 0;
  // Runs one of them (no arguments) and returns its result for the page (null for none). An
  // unknown name throws WindowError.
  virtual Json call(std::string_view method) = 0;
};

class Window;

// Handlers of one window; each receives the window that raised the event. Unset ones are not
// called.
struct WindowEvents {
  std::function<void(Window&)> loaded;                            // the page has loaded
  std::function<void(Window&, int width, int height)> resized;
  std::function<void(Window&, int x, int y)> moved;
  std::function<void(Window&)> closing;   // the user asked to close it; the close goes ahead
  std::function<void(Window&)> closed;
};

class Window {
 public:
  virtual ~Window() = default;
  // Identifies the window for the life of the process.
  virtual std::string uid() const = 0;
  // The live size and top-left position; WindowError when they cannot be read.
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual int x() const = 0;
  virtual int y() const = 0;
  virtual void show() = 0;
  virtual void restore() = 0;  // back from the minimised state
  virtual void destroy() = 0;
  // Replaces the handlers; set before the loop that shows the window runs.
  virtual void set_events(WindowEvents events) = 0;
};

struct WindowPosition {
  int x = 0;
  int y = 0;
};

struct WindowOptions {
  std::string title;
  std::string url;
  int width = 0;
  int height = 0;
  std::optional<WindowPosition> position;  // none: the facility places the window
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool hidden = false;      // created without being shown
  bool frameless = false;   // no title bar or border
  std::string background;   // "#rrggbb" shown before the page paints
  bool text_select = true;
  bool zoomable = false;    // page zoom by keys or gestures
  std::shared_ptr<ScriptBridge> bridge;  // none: the page gets no bridge object
};

struct LoopOptions {
  // Cookies and page storage persist here (private mode is never used).
  std::filesystem::path profile_dir;
  std::optional<std::filesystem::path> icon;
  // Run once on a thread of its own after the loop has started.
  std::function<void()> start;
};

class WindowFacility {
 public:
  virtual ~WindowFacility() = default;
  // Why no window can be shown in this process (no display, no web engine); nullopt when
  // windows can be shown.
  virtual std::optional<std::string> unavailable_reason() = 0;
  // The program's identity towards the desktop (window class, task-bar grouping).
  // WindowError when it cannot be set.
  virtual void set_app_id(std::string_view app_id) = 0;
  virtual DisplayMetrics& display() = 0;
  // A new window that the next run() shows (unless hidden). WindowError on failure.
  virtual std::shared_ptr<Window> create_window(const WindowOptions& options) = 0;
  // Runs the GUI loop on the calling thread until every window created for it has closed.
  // May be called again for new windows. WindowError when the loop cannot run.
  virtual void run(const LoopOptions& options) = 0;
  // Runs `task` on the GUI thread; dropped when no loop is running.
  virtual void invoke(std::function<void()> task) = 0;
  // Whether the desktop asks for animations (false: the user prefers reduced motion); nullopt
  // when it cannot be read. On the GUI thread, or before the loop from the thread that runs it.
  virtual std::optional<bool> animations_enabled() { return std::nullopt; }
};

// Stands in where no window can be shown (no display, or a build without the window toolkit):
// it reports why, and making a window or running the loop fails with that reason.
class HeadlessWindowFacility final : public WindowFacility {
 public:
  explicit HeadlessWindowFacility(std::string reason) : reason_(std::move(reason)) {}

  std::optional<std::string> unavailable_reason() override { return reason_; }
  void set_app_id(std::string_view) override {}
  DisplayMetrics& display() override { return display_; }
  std::shared_ptr<Window> create_window(const WindowOptions&) override {
    throw WindowError(reason_);
  }
  void run(const LoopOptions&) override { throw WindowError(reason_); }
  void invoke(std::function<void()>) override {}

 private:
  std::string reason_;
  NoDisplayMetrics display_;
};

}  // namespace morvat::platform
