// Loads the libvips module on first use (see image_codec.hpp).
#include "media/image_codec.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/locations.hpp"

namespace morvat::media::detail {

const ImageCodec* load_codec(const std::filesystem::path& file, std::string& error) {
  // Its own symbols (and libvips's) stay its own; everything is bound now, so a broken install
  // is found here and not halfway through a picture. The module is never unloaded.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    error = "image library not available: " + (why ? std::string(why) : "cannot load " + file.string());
    return nullptr;
  }
  auto entry = reinterpret_cast<ImageModuleEntry>(::dlsym(handle, IMAGE_MODULE_ENTRY));
  if (!entry) {
    error = "image library not available: " + file.string() + " is not the image module";
    ::dlclose(handle);
    return nullptr;
  }
  const ImageCodec* loaded = entry(error);
  if (!loaded && error.empty()) error = "image library failed to start";
  return loaded;
}

namespace {

// The module beside the running executable; empty, with `error` set, when that folder is unknown.
std::filesystem::path module_file(std::string& error) {
  std::error_code ec;
  const std::filesystem::path exe = running_executable(ec);
  if (ec) {
    error = "image library not available: cannot find the program's folder: " + ec.message();
    return {};
  }
  return exe.parent_path() / IMAGE_MODULE_FILE;
}

}  // namespace

const ImageCodec& codec() {
  struct Loaded {
    const ImageCodec* codec = nullptr;
    std::string error;
  };
  static const Loaded loaded = [] {
    Loaded out;
    const std::filesystem::path file = module_file(out.error);
    if (!file.empty()) out.codec = load_codec(file, out.error);
    return out;
  }();
  if (!loaded.codec) throw ImageError(loaded.error);
  return *loaded.codec;
}

}  // namespace morvat::media::detail

namespace morvat::media {

std::string image_module_missing() {
  std::string error;
  const std::filesystem::path file = detail::module_file(error);
  if (file.empty()) return error;
  if (::access(file.c_str(), R_OK) != 0) {
    return "image library not available: " + file.string() + ": " + std::strerror(errno);
  }
  return {};
}

}  // namespace morvat::media
