#pragma once
// Small picture files made in the test: PNG and GIF written here byte by byte (uncompressed, so
// every byte is known), JPEG and WEBP by ffmpeg from such a PNG.
#include <functional>
#include <string>
#include <vector>

#include "media/image.hpp"

namespace morvat::media::test_files {

// A PNG of an "L", "LA", "RGB", "RGBA" or "P" image. A palette image gets a tRNS chunk with its
// entries' alpha when info.transparency is set.
std::string png(const Image& image);

// An RGB PNG whose header claims width x height over the data of a single pixel.
std::string png_claiming(std::uint32_t width, std::uint32_t height);

// A GIF of a "P" image (at most 256 entries). With info.transparency, the first palette entry
// whose alpha is 0 becomes the transparent index.
std::string gif(const Image& image);

// The PNG of `image` re-encoded by ffmpeg into a file with extension `ext` (".jpg", ".webp").
std::string with_ffmpeg(const Image& image, const std::string& ext, const std::vector<std::string>& codec_args);

// A JPEG with an EXIF block that carries `orientation`, placed right after the start marker.
std::string with_orientation(const std::string& jpeg, int orientation);

// A Windows bitmap: `rows` are the pixel bytes of each row in file order (bottom row first unless
// `height` is negative), padded here to four bytes. `header` is the info header's size (12, 40,
// 56 or 124); `masks` follow a 40-byte header or fill the larger ones; `palette` entries are RGB.
struct Bmp {
  int width = 0;
  int height = 0;
  int bits = 24;
  std::uint32_t compression = 0;
  std::uint32_t header = 40;
  std::vector<std::uint32_t> masks;
  std::vector<std::array<std::uint8_t, 3>> palette;
  std::vector<std::string> rows;
};
std::string bmp(const Bmp& spec);

// A picture of the given mode and size holding exactly `pixels`.
Image with_pixels(std::string_view mode, int width, int height, std::vector<std::uint8_t> pixels);

// The text of the ImageError that `fn` throws; empty when it throws none.
std::string error_of(const std::function<void()>& fn);

// A "RGB" picture whose left half is `left` and right half `right`.
Image halves(int width, int height, std::array<std::uint8_t, 3> left, std::array<std::uint8_t, 3> right);

}  // namespace morvat::media::test_files
