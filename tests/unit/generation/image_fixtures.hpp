#pragma once
// Small pictures made in memory for the generation tests.
#include <array>
#include <cstdint>
#include <string>

#include "media/image.hpp"

namespace morvat::generation::test {

// A picture of one colour; `mode` "L", "RGB", "RGBA" or "CMYK" with that many channel values.
inline media::Image solid(std::string_view mode, int width, int height, std::array<std::uint8_t, 4> colour) {
  media::Image image = media::make_image(mode, width, height);
  const int bands = media::band_count(mode);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = colour[i % static_cast<std::size_t>(bands)];
  return image;
}

inline std::string png(int width, int height, std::array<std::uint8_t, 4> colour = {90, 90, 90, 255},
                       std::string_view mode = "L") {
  return media::encode_png(solid(mode, width, height, colour));
}

inline std::string jpeg(int width, int height, std::array<std::uint8_t, 4> colour = {200, 100, 50, 0}) {
  return media::encode_jpeg(solid("RGB", width, height, colour), {.quality = 95});
}

// A 1x1 GIF with one white pixel.
inline std::string gif_1x1() {
  return std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02"
                     "D\x01\x00;",
                     35);
}

// The pixel at (x, y) of a picture decoded from bytes, converted to RGBA.
inline std::array<std::uint8_t, 4> pixel_at(const std::string& bytes, int x, int y) {
  const media::Image image = media::convert(media::decode(bytes), "RGBA");
  const std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

}  // namespace morvat::generation::test
