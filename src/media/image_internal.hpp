#pragma once
// Shared by the translation units of the image facility (not for use outside image*.cpp).
#include <cstddef>
#include <string>
#include <string_view>

#include "media/image.hpp"

namespace morvat::media::detail {

inline std::size_t pixel_count(const Image& image) {
  return static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
}

// Refuses a picture whose fields disagree, so no operation reads past its pixels. Returns the
// bands per pixel.
inline int checked_bands(const Image& image) {
  int bands = band_count(image.mode);
  if (bands == 0) throw ImageError("unknown image mode: " + image.mode);
  if (image.width < 0 || image.height < 0 || image.pixels.size() != pixel_count(image) * bands) {
    throw ImageError("image pixels do not match its size");
  }
  if (image.mode == "P") {
    for (std::uint8_t index : image.pixels) {
      if (index >= image.palette.size()) throw ImageError("palette index out of range");
    }
  }
  return bands;
}

// round(value / 255) for 0 <= value <= 255 * 255, without a division.
inline unsigned div255(unsigned value) {
  value += 128;
  return (value + (value >> 8)) >> 8;
}

// Uncompressed BMP, read by our own code (libvips has no trusted BMP loader).
bool is_bmp(std::string_view bytes);
ImageHeader probe_bmp(std::string_view bytes);
Image decode_bmp(std::string_view bytes);

}  // namespace morvat::media::detail
