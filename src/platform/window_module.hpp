#pragma once
// The desktop window (GTK and WebKitGTK) is a module of its own, loaded with dlopen only when a
// display is there: a headless start neither loads nor relocates the toolkit's libraries, and
// the server binary links none of them. The module's one entry point makes the window facility
// and the message box; both stay usable for the life of the process (the module is never
// unloaded).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/message_box.hpp"
#include "platform/opener.hpp"
#include "platform/window_facility.hpp"

namespace morvat::platform {

// The module's file, beside the executable.
inline constexpr std::string_view WINDOW_MODULE_FILE = "morvat-window.so";
// The name of its entry point.
inline constexpr const char* WINDOW_MODULE_ENTRY = "morvat_window_module_v1";

struct WindowFacilityOptions {
  // Where target=_blank links and window.open() addresses go; none: they are dropped.
  Opener* opener = nullptr;
  // Where downloads are saved; empty: the desktop's Downloads folder (else ~/Downloads).
  std::filesystem::path downloads_dir;
  // One line about a failure the facility handled on its own (download, opener, icon). Must not
  // throw; may be called from any thread.
  std::function<void(std::string_view)> log;
};

struct WindowModule {
  std::unique_ptr<WindowFacility> windows;
  std::unique_ptr<MessageBox> message_box;
};

// The entry point: fills `out` and returns true, or sets `error` and returns false. Never throws.
using WindowModuleEntry = bool (*)(const WindowFacilityOptions& options, WindowModule& out,
                                   std::string& error);

// Loads the module at `file` and makes its facility and message box. nullopt, with `error` set,
// when the file is missing, is not a window module, or its toolkit cannot start.
std::optional<WindowModule> load_window_module(const std::filesystem::path& file,
                                               const WindowFacilityOptions& options,
                                               std::string& error);

}  // namespace morvat::platform
