#include "platform/window_module.hpp"

#include <dlfcn.h>

namespace morvat::platform {

std::optional<WindowModule> load_window_module(const std::filesystem::path& file,
                                               const WindowFacilityOptions& options,
                                               std::string& error) {
  // Its own symbols stay its own (RTLD_LOCAL); everything is bound now, so a broken install is
  // found here and not at the first call.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    error = why ? why : "cannot load " + file.string();
    return std::nullopt;
  }
  auto entry = reinterpret_cast<WindowModuleEntry>(::dlsym(handle, WINDOW_MODULE_ENTRY));
  if (!entry) {
    error = file.string() + " is not a window module";
    ::dlclose(handle);
    return std::nullopt;
  }
  WindowModule module;
  if (!entry(options, module, error) || !module.windows || !module.message_box) {
    if (error.empty()) error = "the window module made no window facility";
    return std::nullopt;  // stays loaded: the failed start may have registered toolkit types
  }
  return module;
}

}  // namespace morvat::platform
