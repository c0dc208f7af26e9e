#pragma once
// The image library failing as it does short of threads, descriptors or memory, for tests. The
// codec of this process (media::detail::codec) is replaced while a rule lives and the real module
// comes back after it.
//
//   test::FailingImageCalls no_threads;                       // every decode, probe, verify and save
//   test::FailingImageCalls no_encoder({.calls = test::ImageCalls::Saves});  // encoders only
//   test::FailingImageCalls third({.skip = 2, .times = 1});   // only the third call fails
//   test::FailingImageLoads once(1, test::kAddressSpaceShort);  // the next load fails, then loads
#include <string>

namespace morvat::test {

// What libvips says when glib cannot start a worker thread for it.
inline constexpr const char* kNoThreadForImages =
    "cannot encode image: glib: Error creating thread: Resource temporarily unavailable";
// What dlopen says when a library of the module cannot be mapped for want of address space.
inline constexpr const char* kAddressSpaceShort =
    "image library not available: libcfitsio.so.10: failed to map segment from shared object";

enum class ImageCalls { Every, Saves };

struct ImageFault {
  ImageCalls calls = ImageCalls::Every;
  std::string error = kNoThreadForImages;
  int skip = 0;    // matching calls let through before the first failure
  int times = -1;  // failures before the rule is spent; negative: no end
};

class FailingImageCalls {
 public:
  explicit FailingImageCalls(ImageFault fault = {});
  ~FailingImageCalls();
  FailingImageCalls(const FailingImageCalls&) = delete;
  FailingImageCalls& operator=(const FailingImageCalls&) = delete;

  // Calls this rule made fail so far.
  int failed() const;
  // Calls of its kind it saw so far, failed or let through.
  int seen() const;
};

// The next `count` loads of the module fail with `error`; later ones load the real module.
class FailingImageLoads {
 public:
  FailingImageLoads(int count, std::string error);
  ~FailingImageLoads();
  FailingImageLoads(const FailingImageLoads&) = delete;
  FailingImageLoads& operator=(const FailingImageLoads&) = delete;

  // Loads tried so far, failed or not.
  int attempts() const;
};

}  // namespace morvat::test
