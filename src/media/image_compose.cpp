// Compositing in plain integer maths: flatten, crop, paste (with a mask) and alpha "over".
#include <algorithm>
#include <cstring>

#include "media/image.hpp"
#include "media/image_internal.hpp"

namespace morvat::media {

using detail::checked_bands;
using detail::div255;
using detail::pixel_count;

namespace {

// The band a mask is read from: the only band of "L", the last one of "LA" and "RGBA".
int mask_band(const Image& mask) {
  if (mask.mode == "L") return 0;
  if (mask.mode == "LA") return 1;
  if (mask.mode == "RGBA") return 3;
  throw ImageError("a mask must be L, LA or RGBA, not " + mask.mode);
}

}  // namespace

// Goes through RGBA so that one loop with fixed steps of 4 and 3 bytes serves every mode convert
// accepts. Format and orientation are carried over by hand, since the result starts as a new
// picture.
Image flatten(const Image& image, Rgb background) {
  checked_bands(image);
  Image rgba = convert(image, "RGBA");
  Image out = make_image("RGB", image.width, image.height);
  out.format = image.format;
  out.orientation = image.orientation;
  const std::uint8_t* s = rgba.pixels.data();
  std::uint8_t* d = out.pixels.data();
  for (std::size_t i = 0, n = pixel_count(image); i < n; ++i, s += 4, d += 3) {
    const unsigned a = s[3];
    // The weights a and 255 - a sum to 255, which keeps the sum within the range div255 needs.
    // Sample 200 at alpha 128 over background 255 gives 25600 + 32385 = 57985, stored as 227.
    for (int b = 0; b < 3; ++b) d[b] = static_cast<std::uint8_t>(div255(s[b] * a + background[b] * (255 - a)));
  }
  return out;
}

// The right and bottom edges are exclusive, and the box may reach past the picture. With a picture
// 4 wide, left -2 and right 3 give a result 5 wide: columns 0 to 2 land at 2 to 4.
Image crop(const Image& image, int left, int top, int right, int bottom) {
  const int bands = checked_bands(image);
  if (right < left || bottom < top) throw ImageError("crop box is inverted");
  Image out = make_image(image.mode, right - left, bottom - top);
  out.palette = image.palette;
  out.info = image.info;
  out.orientation = image.orientation;
  out.format = image.format;
  // The part of the box that lies on the picture; the rest stays zero.
  const int x0 = std::clamp(left, 0, image.width);
  const int x1 = std::clamp(right, 0, image.width);
  const int y0 = std::clamp(top, 0, image.height);
  const int y1 = std::clamp(bottom, 0, image.height);
  // A box wholly to one side must stop here, as x0 - left can be negative: width 4 with left 10
  // gives -6. Rows need no such test, because their loop then never runs.
  if (x1 <= x0) return out;
  const std::size_t run = static_cast<std::size_t>(x1 - x0) * bands;
  for (int y = y0; y < y1; ++y) {
    std::memcpy(&out.pixels[(static_cast<std::size_t>(y - top) * out.width + (x0 - left)) * bands],
                &image.pixels[(static_cast<std::size_t>(y) * image.width + x0) * bands], run);
  }
  return out;
}

// Changes base in place, but only after every check has passed, so a throw leaves it untouched.
void paste(Image& base, const Image& source, int x, int y, const Image* mask) {
  const int bands = checked_bands(base);
  checked_bands(source);
  if (source.mode != base.mode) throw ImageError("cannot paste " + source.mode + " onto " + base.mode);
  int m_band = 0;
  int m_bands = 0;
  if (mask) {
    m_bands = checked_bands(*mask);
    m_band = mask_band(*mask);
    // The sizes must agree because the same clipped offsets index both source and mask.
    if (mask->width != source.width || mask->height != source.height) {
      throw ImageError("mask size does not match the pasted picture");
    }
  }
  // Work in 64-bit positions so an offset far outside cannot overflow.
  const long long sx0 = std::max<long long>(0, -static_cast<long long>(x));
  const long long sy0 = std::max<long long>(0, -static_cast<long long>(y));
  // These bounds are in source coordinates. A source 4 wide pasted at x = 8 on a base 10 wide
  // keeps columns 0 and 1; at x = -1 it keeps 1 to 3.
  const long long sx1 = std::min<long long>(source.width, static_cast<long long>(base.width) - x);
  const long long sy1 = std::min<long long>(source.height, static_cast<long long>(base.height) - y);
  // Must come before the cast below, which would turn a negative width into a huge count.
  if (sx1 <= sx0 || sy1 <= sy0) return;
  const std::size_t run = static_cast<std::size_t>(sx1 - sx0);
  for (long long sy = sy0; sy < sy1; ++sy) {
    const std::uint8_t* s = &source.pixels[(static_cast<std::size_t>(sy) * source.width + sx0) * bands];
    std::uint8_t* d = &base.pixels[(static_cast<std::size_t>(sy + y) * base.width + (sx0 + x)) * bands];
    if (!mask) {
      std::memcpy(d, s, run * bands);
      continue;
    }
    const std::uint8_t* m = &mask->pixels[(static_cast<std::size_t>(sy) * mask->width + sx0) * m_bands + m_band];
    for (std::size_t i = 0; i < run; ++i, s += bands, d += bands, m += m_bands) {
      const unsigned k = *m;
      // Every band is mixed alike, alpha included: k = 255 takes the source, 0 keeps the base, and
      // 51 turns 200 over 100 into 120.
      for (int b = 0; b < bands; ++b) d[b] = static_cast<std::uint8_t>(div255(s[b] * k + d[b] * (255 - k)));
    }
  }
}

Image alpha_composite(const Image& base, const Image& source) {
  const int bands = checked_bands(base);
  checked_bands(source);
  if ((base.mode != "RGBA" && base.mode != "LA") || source.mode != base.mode) {
    throw ImageError("alpha compositing needs two RGBA or two LA pictures");
  }
  if (base.width != source.width || base.height != source.height) {
    throw ImageError("alpha compositing needs pictures of one size");
  }
  // The copy supplies everything but the blended pixels, so format, orientation and info are those
  // of base.
  Image out = base;
  const int colours = bands - 1;
  const std::uint8_t* s = source.pixels.data();
  std::uint8_t* d = out.pixels.data();
  for (std::size_t i = 0, n = pixel_count(base); i < n; ++i, s += bands, d += bands) {
    const std::uint64_t sa = s[colours];
    // This also keeps total above zero for the division below, even where both alphas are 0.
    if (sa == 0) continue;  // nothing laid over this pixel
    const std::uint64_t da = d[colours];
    // Coverage scaled by 255*255: the source's share plus what of the base shows through.
    const std::uint64_t src_weight = sa * 255;
    const std::uint64_t dst_weight = da * (255 - sa);
    const std::uint64_t total = src_weight + dst_weight;
    for (int b = 0; b < colours; ++b) {
      // Colours are not premultiplied, hence the division by total, with total / 2 added to round.
      // Source 200 at alpha 128 over opaque 100 has weights 32640 and 32385, giving 150 and alpha
      // 255.
      d[b] = static_cast<std::uint8_t>((s[b] * src_weight + d[b] * dst_weight + total / 2) / total);
    }
    d[colours] = static_cast<std::uint8_t>(div255(static_cast<unsigned>(total)));
  }
  return out;
}

}  // namespace morvat::media
