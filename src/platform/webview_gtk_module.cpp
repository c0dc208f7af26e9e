// The entry point of the window module (morvat-window.so): the only symbol it offers.
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>

#include "platform/webview_gtk.hpp"
#include "platform/window_module.hpp"

extern "C" __attribute__((visibility("default"))) bool morvat_window_module_v1(
    const morvat::platform::WindowFacilityOptions& options, morvat::platform::WindowModule& out,
    std::string& error) {
  using namespace morvat::platform;
  try {
    auto gtk = std::make_unique<GtkWindowFacility>(options);
    out.message_box = std::make_unique<GtkMessageBox>(*gtk);
    out.windows = std::move(gtk);
    return true;
  } catch (const std::system_error& e) {
    // The facility's event thread: a process at its task limit.
    error = std::string("the window's event thread could not be started: ") + e.what();
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "the window module failed to start";
  }
  return false;
}

// The loader calls it through this type.
static_assert(std::is_same_v<decltype(&morvat_window_module_v1), morvat::platform::WindowModuleEntry>);
