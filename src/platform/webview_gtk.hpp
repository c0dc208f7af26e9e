#pragma once
// The window facility on GTK 3 and WebKitGTK 4.1: real desktop windows that show pages of the
// local server. No GTK header leaks out of this library.
//
// Threads: GTK is initialised on the first call that needs it, which must come from the thread
// that will run the loop (the main thread); every GTK and WebKit call runs there. Other threads
// reach it only through g_main_context_invoke. A window's size and place are cached in the window
// object and refreshed from its configure events, so reading them never waits on the GUI thread.
// Window events are delivered, in order, on one facility thread; bridge calls each run on a
// thread of their own (they may start a program), and their replies go back through the GUI
// thread. run() returns only after the events already raised by its windows have been handled.
//
// Browser profiles: one WebKit context per profile folder for the life of the process, with
// cookies (HttpOnly ones included) and page storage kept in that folder.
//
// Pages: a link with target=_blank and window.open() go to the default browser (http and https
// only); a download (an attachment, a type the page cannot show, an <a download> link) is saved
// under a new name in the Downloads folder. A window's bridge object answers only pages of the
// origin the window was opened on.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/display.hpp"
#include "platform/message_box.hpp"
#include "platform/opener.hpp"
#include "platform/window_facility.hpp"
#include "platform/window_module.hpp"

namespace morvat::platform {

using GtkFacilityOptions = WindowFacilityOptions;

class GtkWindowFacility final : public WindowFacility {
 public:
  explicit GtkWindowFacility(GtkFacilityOptions options = {});
  ~GtkWindowFacility() override;
  GtkWindowFacility(const GtkWindowFacility&) = delete;
  GtkWindowFacility& operator=(const GtkWindowFacility&) = delete;

  std::optional<std::string> unavailable_reason() override;
  // Sets the program name and the X11 window class (task-bar grouping) to the id.
  void set_app_id(std::string_view app_id) override;
  // The monitors of the default display, from GDK (every monitor's work area, the primary first).
  DisplayMetrics& display() override;
  std::shared_ptr<Window> create_window(const WindowOptions& options) override;
  void run(const LoopOptions& options) override;
  void invoke(std::function<void()> task) override;

  std::optional<bool> animations_enabled() override;
  // Asks the window to close the way its close button does: closing, then closed. Any thread.
  void request_close(Window& window);
  // Writes a PNG of what the window's page shows. Call from another thread while the loop runs;
  // blocks until written. WindowError when the window is not open or the picture fails.
  void save_snapshot(Window& window, const std::filesystem::path& png);

  struct Impl;

 private:
  friend class GtkMessageBox;
  std::shared_ptr<Impl> impl_;
};

// Message boxes as modal GTK dialogs. From the GUI thread the box runs at once; from another
// thread it is shown through the running loop. With no display, or from another thread while no
// loop runs, it shows nothing and answers false.
class GtkMessageBox final : public MessageBox {
 public:
  explicit GtkMessageBox(GtkWindowFacility& facility) : facility_(facility) {}
  bool show(std::string_view text, std::string_view title, MessageIcon icon) noexcept override;

 private:
  GtkWindowFacility& facility_;
};

}  // namespace morvat::platform
