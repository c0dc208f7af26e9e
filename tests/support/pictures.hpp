#pragma once
// Small generated pictures for tests that need results an upstream could send.
#include <cstddef>
#include <string>

#include "media/image.hpp"

namespace morvat::test {

// A 64x64 PNG with a light square placed by `seed`: no other seed's picture resembles it, so a
// batch of them passes the near-duplicate check.
inline std::string distinct_picture(int seed) {
  media::Image image = media::make_image("RGB", 64, 64, 30);
  const int x0 = (seed * 13) % 48, y0 = (seed * 29) % 48;
  for (int y = y0; y < y0 + 16; ++y)
    for (int x = x0; x < x0 + 16; ++x)
      for (int b = 0; b < 3; ++b) image.pixels[(static_cast<std::size_t>(y) * 64 + x) * 3 + b] = 230;
  return media::encode_png(image);
}

}  // namespace morvat::test
