#include "three_d/comparison.hpp"

#include <algorithm>
#include <future>
#include <system_error>
#include <utility>

#include "core/files.hpp"
#include "core/numbers.hpp"

namespace morvat::three_d {

namespace {

// `work` on a thread of its own when one can be started, else on the caller's thread when its
// result is asked for: a thread start that fails costs the overlap, never the comparison.
template <class Work>
auto beside(Work work) {
  try {
    return std::async(std::launch::async, work);
  } catch (...) {  // no thread to be had (or no memory for one)
    return std::async(std::launch::deferred, std::move(work));
  }
}

}  // namespace

media::Image fit_into_half(const media::Image& picture, int half) {
  media::Image rgb = media::convert(picture, "RGB");
  int width = half;
  int height = half;
  if (rgb.width > rgb.height) {
    height = static_cast<int>(num::round_to_int(static_cast<double>(rgb.height) / rgb.width * half));
  } else if (rgb.height > rgb.width) {
    width = static_cast<int>(num::round_to_int(static_cast<double>(rgb.width) / rgb.height * half));
  }
  // A sliver thinner than half a pixel at this scale still keeps one row or column.
  return media::resize(rgb, std::max(width, 1), std::max(height, 1), media::Filter::Lanczos);
}

media::Image compose_before_after(const media::Image& before, const media::Image& after) {
  static_assert(kComparisonBackground[0] == kComparisonBackground[1] && kComparisonBackground[1] == kComparisonBackground[2],
                "a grey background fills every byte alike");
  media::Image canvas = media::make_image("RGB", 2 * kComparisonHalf, kComparisonHalf, kComparisonBackground[0]);
  // The two halves are independent: the second is fitted on another thread when one can be had.
  auto right = beside([&] { return fit_into_half(after); });
  const media::Image left = fit_into_half(before);
  const media::Image fitted_after = right.get();
  media::paste(canvas, left, (kComparisonHalf - left.width) / 2, (kComparisonHalf - left.height) / 2);
  media::paste(canvas, fitted_after, kComparisonHalf + (kComparisonHalf - fitted_after.width) / 2,
               (kComparisonHalf - fitted_after.height) / 2);
  return canvas;
}

bool build_before_after(const ThreeDJobPaths& paths) {
  const fs::path out = resolve_output_dir(paths);
  const fs::path before_path = out / "agent_preview_before_qa.png";
  const fs::path after_path = out / "preview.png";
  const fs::path target = out / "before_after_comparison.png";
  try {
    if (!fs::is_regular_file(before_path) || !fs::is_regular_file(after_path)) return false;
    auto after = beside([&] { return media::open(after_path); });
    const media::Image before = media::open(before_path);
    media::PngOptions fast;
    fast.level = 1;  // the comparison is a preview: speed over the last fifth of its size
    files::write_atomic(target, media::encode_png(compose_before_after(before, after.get()), fast));
    return fs::is_regular_file(target) && fs::file_size(target) > 0;
  } catch (const media::ImageShortage&) {
    throw;  // no failure of the pictures: the caller tells it apart
  } catch (const media::ImageError&) {
    return false;
  } catch (const std::system_error&) {  // std::filesystem errors included
    return false;
  }
}

}  // namespace morvat::three_d
