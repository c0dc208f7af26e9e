#pragma once
// Small picture files made in the test: PNG and GIF written here byte by byte (uncompressed, so
// every byte is known), JPEG and WEBP by ffmpeg from such a PNG.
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

// A "RGB" picture whose left half is `left` and right half `right`.
Image halves(int width, int height, std::array<std::uint8_t, 3> left, std::array<std::uint8_t, 3> right);

}  // namespace morvat::media::test_files
