// The codec of the module beside the test executable, its calls failing while a rule says so.
#include "image_faults.hpp"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <utility>

#include "core/locations.hpp"
#include "media/image_codec.hpp"

namespace morvat::test {

namespace {

using media::detail::CodecSave;
using media::detail::CodecSource;
using media::detail::ImageCodec;

// Guards the rule and the load error, which tests set from their own thread while codec calls may
// come from others; the atomic counters are read without it.
std::mutex g_mutex;
ImageFault g_fault;                // under g_mutex
const ImageCodec* g_real = nullptr;  // set before any wrapped call
std::atomic<int> g_failed{0};
std::atomic<int> g_seen{0};
std::atomic<int> g_loads{0};
std::atomic<int> g_failing_loads{0};
std::string g_load_error;  // under g_mutex

const ImageCodec* real_codec(std::string& error) {
  std::error_code ec;
  const std::filesystem::path exe = running_executable(ec);
  return media::detail::load_codec(exe.parent_path() / media::detail::IMAGE_MODULE_FILE, error);
}

// Decides whether one call fails, and counts it. Calls the rule doesn't cover return before the
// counter, so they use up neither `skip` nor `times`. With skip = 2 and times = 1, calls one and
// two only lower `skip`, the third lowers `times` to 0 and fails, and the fourth passes.
bool refused(bool save, std::string& error) {
  std::lock_guard lock(g_mutex);
  if (!save && g_fault.calls == ImageCalls::Saves) return false;
  ++g_seen;
  if (g_fault.skip > 0) {
    --g_fault.skip;
    return false;
  }
  // Zero means spent. A negative count is never lowered, so it can't reach zero and the rule goes
  // on failing.
  if (g_fault.times == 0) return false;
  if (g_fault.times > 0) --g_fault.times;
  error = g_fault.error;
  ++g_failed;
  return true;
}

// The && keeps a refused call from reaching the real codec, so `out` and `palette` stay as the
// caller left them.
bool decode(const CodecSource& source, media::Image& out, bool& palette, std::string& error) {
  return !refused(false, error) && g_real->decode(source, out, palette, error);
}
bool probe(const CodecSource& source, media::ImageHeader& out, std::string& error) {
  return !refused(false, error) && g_real->probe(source, out, error);
}
bool verify(const CodecSource& source, std::string& error) {
  return !refused(false, error) && g_real->verify(source, error);
}
bool save(const media::Image& image, const CodecSave& request, std::string& out, std::string& error) {
  return !refused(true, error) && g_real->save(image, request, out, error);
}

constexpr ImageCodec kFailing{decode, probe, verify, save};

}  // namespace

FailingImageCalls::FailingImageCalls(ImageFault fault) {
  {
    std::lock_guard lock(g_mutex);
    g_fault = std::move(fault);
  }
  g_failed = 0;
  g_seen = 0;
  // Installed last, so a load through it finds the new rule and zeroed counters. The lambda
  // captures nothing and works on file-level state, so rules can't be nested.
  media::detail::set_codec_loader([](std::string& error) -> const ImageCodec* {
    g_real = real_codec(error);
    return g_real ? &kFailing : nullptr;
  });
}

FailingImageCalls::~FailingImageCalls() { media::detail::set_codec_loader({}); }

int FailingImageCalls::failed() const { return g_failed.load(); }

int FailingImageCalls::seen() const { return g_seen.load(); }

FailingImageLoads::FailingImageLoads(int count, std::string error) {
  {
    std::lock_guard lock(g_mutex);
    g_load_error = std::move(error);
  }
  g_loads = 0;
  g_failing_loads = count;
  media::detail::set_codec_loader([](std::string& error) -> const ImageCodec* {
    ++g_loads;
    // fetch_sub gives the value before the decrement: with count = 1 the first load sees 1 and
    // fails, the second sees 0 and loads.
    if (g_failing_loads.fetch_sub(1) > 0) {
      std::lock_guard lock(g_mutex);
      error = g_load_error;
      return nullptr;
    }
    return real_codec(error);
  });
}

FailingImageLoads::~FailingImageLoads() { media::detail::set_codec_loader({}); }

int FailingImageLoads::attempts() const { return g_loads.load(); }

}  // namespace morvat::test
