#pragma once
// The before-and-after picture of an enhanced attempt: the build script's own preview
// (agent_preview_before_qa.png) on the left, the current preview.png on the right, each fitted
// into a 768 x 768 half of a light grey 1536 x 768 RGB canvas. Composes local files only.
#include "media/image.hpp"
#include "three_d/job_files.hpp"

namespace morvat::three_d {

inline constexpr int kComparisonHalf = 768;
inline constexpr media::Rgb kComparisonBackground = {242, 242, 242};

// The picture in RGB (alpha dropped, not blended) resized with Lanczos to the largest size that
// fits in half x half with its aspect ratio kept (enlarged or reduced, never cropped; the short
// side rounded to the nearest pixel).
media::Image fit_into_half(const media::Image& picture, int half = kComparisonHalf);

// The two pictures side by side: each fitted and centred in its half (offsets rounded down). The
// right half is fitted on a thread of its own when one can be started, else here.
media::Image compose_before_after(const media::Image& before, const media::Image& after);

// Writes before_after_comparison.png in the resolved output folder from the two pictures there.
// True when the file now exists above 0 bytes. A missing input, a picture that cannot be read
// and a file-system error give false (an earlier comparison stays; the write is atomic). Work
// for which no thread can be started is done on the calling thread; when the image library
// itself finds none for its encoder, media::ImageShortage is thrown (nothing is written).
bool build_before_after(const ThreeDJobPaths& paths);

}  // namespace morvat::three_d
