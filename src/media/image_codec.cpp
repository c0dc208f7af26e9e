// Loads the libvips module on first use, again after a failed load (see image_codec.hpp).
#include "media/image_codec.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>

#include "core/locations.hpp"

namespace morvat::media::detail {

std::string without_folder(std::string_view text, const char* file) {
  std::string out(text);
  if (file == nullptr || *file == '\0') return out;
  const std::string whole(file);
  const std::string name = std::filesystem::path(whole).filename().string();
  if (name == whole) return out;
  for (std::size_t at = out.find(whole); at != std::string::npos; at = out.find(whole, at + name.size())) {
    out.replace(at, whole.size(), name);
  }
  return out;
}

bool is_shortage_text(std::string_view error) {
  // A library that cannot be mapped for want of address space says "failed to map segment"; a
  // folder mounted without exec rights says the same with "Operation not permitted", and lasts.
  if (error.find("failed to map segment") != std::string_view::npos) {
    return error.find("Operation not permitted") == std::string_view::npos;
  }
  for (std::string_view marker : {"Error creating thread", "Resource temporarily unavailable", "Too many open files",
                                  "Cannot allocate memory", "out of memory"}) {
    if (error.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

const ImageCodec* load_codec(const std::filesystem::path& file, std::string& error) {
  // Its own symbols (and libvips's) stay its own; everything is bound now, so a broken install
  // is found here and not halfway through a picture. The module is never unloaded.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // "<library>: <reason>", the library named by its path when the loader found it by one (the
    // module itself, or one of libvips's): by its file name here.
    const char* said = ::dlerror();
    std::string why = said ? said : "";
    if (const std::size_t colon = why.find(": "); why.starts_with('/') && colon != std::string::npos) {
      why = std::filesystem::path(why.substr(0, colon)).filename().string() + why.substr(colon);
    }
    error = "image library not available: " + (why.empty() ? "cannot load " + file.filename().string() : why);
    return nullptr;
  }
  auto entry = reinterpret_cast<ImageModuleEntry>(::dlsym(handle, IMAGE_MODULE_ENTRY));
  if (!entry) {
    error = "image library not available: " + file.filename().string() + " is not the image module";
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

const ImageCodec* load_beside(std::string& error) {
  const std::filesystem::path file = module_file(error);
  return file.empty() ? nullptr : load_codec(file, error);
}

// The loaded codec, read without a lock once set; the rest under `mutex`.
struct CodecState {
  std::atomic<const ImageCodec*> codec{nullptr};
  std::mutex mutex;
  CodecLoader loader;
  std::atomic<std::uint64_t> attempts{0};  // loads that ended in a failure
  std::string failure;         // the last one's text
};

CodecState& state() {
  static CodecState s;
  return s;
}

[[noreturn]] void throw_load_failure(const std::string& failure) {
  if (is_shortage_text(failure)) throw ImageShortage(failure);
  throw ImageError(failure);
}

}  // namespace

const ImageCodec& codec() {
  CodecState& s = state();
  if (const ImageCodec* ready = s.codec.load(std::memory_order_acquire)) return *ready;
  // A load that fails while this call waits for the lock is this call's answer too, so a crowd
  // of callers makes one attempt, not one each.
  const std::uint64_t failed_before = s.attempts.load();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (const ImageCodec* ready = s.codec.load()) return *ready;
  if (s.attempts != failed_before) throw_load_failure(s.failure);
  std::string error;
  const ImageCodec* loaded = s.loader ? s.loader(error) : load_beside(error);
  if (loaded) {
    s.codec.store(loaded, std::memory_order_release);
    return *loaded;
  }
  if (error.empty()) error = "image library not available";
  s.failure = error;
  ++s.attempts;
  throw_load_failure(error);
}

void set_codec_loader(CodecLoader loader) {
  CodecState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.loader = std::move(loader);
  s.codec.store(nullptr);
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
