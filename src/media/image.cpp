// Pixel work in plain C++: orientation, resampling, conversion. Deterministic on every machine
// (the build disables floating-point contraction).
#include "media/image.hpp"
#include "media/image_internal.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace morvat::media {

namespace {

using detail::checked_bands;
using detail::pixel_count;

// A copy of everything but the pixels, for a result of the given size.
Image like(const Image& image, int width, int height) {
  Image out;
  out.width = width;
  out.height = height;
  out.mode = image.mode;
  out.palette = image.palette;
  out.info = image.info;
  out.orientation = image.orientation;
  out.format = image.format;
  out.pixels.resize(static_cast<std::size_t>(width) * height * band_count(image.mode));
  return out;
}

std::uint8_t clamp8(double v) {
  if (!(v > 0.0)) return 0;  // also NaN
  if (v >= 255.0) return 255;
  // Rounds halves up, so 127.5 becomes 128. The two tests above keep the value within the range of
  // the cast.
  return static_cast<std::uint8_t>(std::floor(v + 0.5));
}

// ---- Separable filters (Lanczos, bicubic) ---------------------------------------------------

constexpr double kLanczosSupport = 3.0;
constexpr double kBicubicSupport = 2.0;

double sinc(double x) {
  // The limit at zero, where the division below would be 0/0.
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double lanczos(double x) {
  return (x > -kLanczosSupport && x < kLanczosSupport) ? sinc(x) * sinc(x / kLanczosSupport) : 0.0;
}

// Keys' cubic convolution with a = -0.5.
double bicubic(double x) {
  constexpr double a = -0.5;
  x = std::abs(x);
  // The two pieces meet at zero for x = 1. At 0.5 the weight is 0.5625 and at 1.5 it is -0.0625;
  // such negative weights can push a sum outside 0..255, which is why store_row clamps.
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
  if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
  return 0.0;
}

// A filter at unit scale: its weight function and the distance from the centre beyond which the
// weight is zero. filter_taps stretches both when shrinking.
struct Kernel {
  double (*weight)(double);
  double support;
};
constexpr Kernel kLanczos{lanczos, kLanczosSupport};
constexpr Kernel kBicubic{bicubic, kBicubicSupport};

// For each output position along one axis: the first source index and the normalised weights
// of the source samples that contribute. Shrinking widens the filter by the reduction factor, so
// every source sample is heard (no aliasing); enlarging interpolates with the plain filter.
struct Taps {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<float> weights;  // `width` per output position
  int width = 0;
};

Taps filter_taps(int in_size, int out_size, const Kernel& kernel) {
  // Source samples per output sample. Shrinking 8 to 4 with Lanczos gives scale 2 and support 6,
  // so 13 slots per output position; enlarging 4 to 8 gives scale 0.5, but the support stays 3,
  // with 7 slots.
  const double scale = static_cast<double>(in_size) / out_size;
  const double filter_scale = std::max(scale, 1.0);
  const double support = kernel.support * filter_scale;
  Taps taps;
  taps.width = static_cast<int>(std::ceil(support)) * 2 + 1;
  taps.first.resize(out_size);
  taps.count.resize(out_size);
  taps.weights.assign(static_cast<std::size_t>(out_size) * taps.width, 0.0f);
  std::vector<double> w(taps.width);
  for (int o = 0; o < out_size; ++o) {
    // Sample i covers i to i + 1 with its centre at i + 0.5, so output centres are mapped the same
    // way. For 8 to 4, output 0 is centred on 1.0 and its window of -5 to 7 is clipped to 0 to 7.
    const double center = (o + 0.5) * scale;
    int lo = std::max(static_cast<int>(std::floor(center - support + 0.5)), 0);
    int hi = std::min(static_cast<int>(std::floor(center + support + 0.5)), in_size);
    // Keeps the window within the `width` slots that both `w` and the weights table have for one
    // position.
    hi = std::min(hi, lo + taps.width);
    double total = 0.0;
    for (int i = lo; i < hi; ++i) {
      w[i - lo] = kernel.weight((i + 0.5 - center) / filter_scale);
      total += w[i - lo];
    }
    taps.first[o] = lo;
    taps.count[o] = hi - lo;
    float* dst = &taps.weights[static_cast<std::size_t>(o) * taps.width];
    // Dividing by the sum makes the weights add up to 1 even where the window was clipped at an
    // edge, so a flat colour keeps its value up to the border.
    for (int i = 0; i < hi - lo; ++i) dst[i] = static_cast<float>(total != 0.0 ? w[i] / total : 0.0);
  }
  return taps;
}

// One source row as floats; colour premultiplied by alpha (0..1) when the last band is alpha, so
// a transparent pixel adds nothing to its neighbours' colour.
template <int Bands>
void load_row(const std::uint8_t* src, int width, bool alpha, float* dst) {
  for (int x = 0; x < width; ++x, src += Bands, dst += Bands) {
    // Only the factor is scaled to 0..1; the alpha band itself stays 0..255. A colour value of 200
    // with alpha 51 is loaded as 40, and store_row divides by 0.2 to get 200 again.
    const float a = alpha ? src[Bands - 1] / 255.0f : 1.0f;
    for (int b = 0; b < Bands; ++b) dst[b] = (alpha && b < Bands - 1) ? src[b] * a : src[b];
  }
}

// One output row back to bytes, undoing the premultiplication.
template <int Bands>
void store_row(const float* src, int width, bool alpha, std::uint8_t* dst) {
  for (int x = 0; x < width; ++x, src += Bands, dst += Bands) {
    if (!alpha) {
      for (int b = 0; b < Bands; ++b) dst[b] = clamp8(src[b]);
      continue;
    }
    // The filter can leave alpha slightly below 0 or above 255, hence the clamp. When it rounds to
    // 0 the colour is written as 0 without dividing; otherwise the unrounded alpha is at least
    // 0.5, so the divisor is positive.
    const std::uint8_t alpha8 = clamp8(src[Bands - 1]);
    dst[Bands - 1] = alpha8;
    const double coverage = src[Bands - 1] / 255.0;
    for (int b = 0; b < Bands - 1; ++b) dst[b] = alpha8 == 0 ? 0 : clamp8(src[b] / coverage);
  }
}

// Computes one row of the new width from a loaded row. `first` counts pixels, so it is multiplied
// by Bands to reach the floats, and each band is summed on its own.
template <int Bands>
void filter_row(const float* row, const Taps& taps, int out_w, float* out) {
  for (int x = 0; x < out_w; ++x) {
    const float* w = &taps.weights[static_cast<std::size_t>(x) * taps.width];
    const float* s = row + static_cast<std::size_t>(taps.first[x]) * Bands;
    float acc[Bands] = {};
    for (int k = 0; k < taps.count[x]; ++k, s += Bands) {
      for (int b = 0; b < Bands; ++b) acc[b] += w[k] * s[b];
    }
    for (int b = 0; b < Bands; ++b) out[x * Bands + b] = acc[b];
  }
}

// Rows first (into a float buffer as wide as the result), then columns, one output row at a
// time; the only large buffer is the intermediate one.
template <int Bands>
void separable_resize(const Image& image, Image& out, const Kernel& kernel) {
  // Decided by the mode and not by the number of bands: CMYK also has four, but its last one is
  // ink and must not weight the others.
  const bool alpha = image.mode == "RGBA" || image.mode == "LA";
  const int out_w = out.width;
  const std::size_t in_stride = static_cast<std::size_t>(image.width) * Bands;
  const std::size_t stride = static_cast<std::size_t>(out_w) * Bands;

  std::vector<float> rows(stride * image.height);
  if (out_w != image.width) {
    const Taps taps = filter_taps(image.width, out_w, kernel);
    std::vector<float> line(in_stride);
    for (int y = 0; y < image.height; ++y) {
      load_row<Bands>(&image.pixels[y * in_stride], image.width, alpha, line.data());
      filter_row<Bands>(line.data(), taps, out_w, &rows[y * stride]);
    }
  } else {
    // With the width unchanged there is nothing to filter, but the rows must still be loaded,
    // because the second pass and store_row expect premultiplied floats.
    for (int y = 0; y < image.height; ++y) load_row<Bands>(&image.pixels[y * in_stride], image.width, alpha, &rows[y * stride]);
  }

  // With the height unchanged the column pass is left out and the rows go straight back to bytes.
  if (out.height == image.height) {
    for (int y = 0; y < out.height; ++y) store_row<Bands>(&rows[y * stride], out_w, alpha, &out.pixels[y * stride]);
    return;
  }
  const Taps taps = filter_taps(image.height, out.height, kernel);
  std::vector<float> acc(stride);
  for (int y = 0; y < out.height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = &taps.weights[static_cast<std::size_t>(y) * taps.width];
    for (int k = 0; k < taps.count[y]; ++k) {
      // Here `first` counts rows of the intermediate buffer. Whole weighted rows are added up
      // rather than single columns, so memory is read in sequence.
      const float* s = &rows[static_cast<std::size_t>(taps.first[y] + k) * stride];
      const float wk = w[k];
      for (std::size_t i = 0; i < stride; ++i) acc[i] += wk * s[i];
    }
    store_row<Bands>(acc.data(), out_w, alpha, &out.pixels[y * stride]);
  }
}

void nearest_resize(const Image& image, Image& out, int bands) {
  const double sx = static_cast<double>(image.width) / out.width;
  const double sy = static_cast<double>(image.height) / out.height;
  std::vector<int> columns(out.width);
  // Takes the source pixel under the centre of each output pixel: 4 to 2 picks columns 1 and 3.
  // The columns are worked out once for all rows, and the minimum guards the last one against
  // rounding.
  for (int x = 0; x < out.width; ++x) columns[x] = std::min(static_cast<int>((x + 0.5) * sx), image.width - 1);
  for (int y = 0; y < out.height; ++y) {
    const int src_y = std::min(static_cast<int>((y + 0.5) * sy), image.height - 1);
    const std::uint8_t* row = &image.pixels[static_cast<std::size_t>(src_y) * image.width * bands];
    std::uint8_t* dst = &out.pixels[static_cast<std::size_t>(y) * out.width * bands];
    for (int x = 0; x < out.width; ++x) {
      std::copy_n(row + static_cast<std::size_t>(columns[x]) * bands, bands, dst + static_cast<std::size_t>(x) * bands);
    }
  }
}

}  // namespace

int band_count(std::string_view mode) {
  if (mode == "L" || mode == "P") return 1;
  if (mode == "LA") return 2;
  if (mode == "RGB") return 3;
  if (mode == "RGBA" || mode == "CMYK") return 4;
  return 0;
}

Image make_image(std::string_view mode, int width, int height, std::uint8_t fill) {
  const int bands = band_count(mode);
  if (bands == 0) throw ImageError("unknown image mode: " + std::string(mode));
  // A size of zero is allowed and gives no pixels. A negative one would turn into a huge unsigned
  // number in the product below.
  if (width < 0 || height < 0) throw ImageError("negative image size");
  Image image;
  image.mode = std::string(mode);
  image.width = width;
  image.height = height;
  // The fill goes into every band, alpha included, so the default 0 makes an "RGBA" picture fully
  // transparent.
  image.pixels.assign(static_cast<std::size_t>(width) * height * bands, fill);
  return image;
}

Image exif_transpose(Image image) {
  const int bands = checked_bands(image);
  const int o = image.orientation;
  // Orientation 1 and values outside 1 to 8 leave the pixels as they are; the field is still set
  // to 1.
  if (o < 2 || o > 8) {
    image.orientation = 1;
    return image;
  }
  const int w = image.width;
  const int h = image.height;
  // Orientations 5 to 8 exchange rows and columns, so the result swaps width and height.
  const bool swap = o >= 5;
  Image out = like(image, swap ? h : w, swap ? w : h);
  out.orientation = 1;
  // Walks the output and looks up the source of each pixel, so every output pixel is written
  // exactly once. With orientation 6 a 3x2 picture becomes 2x3, and output (0, 0) comes from
  // source (0, 1), the bottom-left corner.
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      int sx = x;
      int sy = y;
      switch (o) {
        case 2: sx = w - 1 - x; break;                       // mirror left-right
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;       // half turn
        case 4: sy = h - 1 - y; break;                       // mirror top-bottom
        case 5: sx = y; sy = x; break;                       // transpose
        case 6: sx = y; sy = h - 1 - x; break;               // quarter turn clockwise
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;       // transverse
        case 8: sx = w - 1 - y; sy = x; break;               // quarter turn anticlockwise
      }
      std::copy_n(&image.pixels[(static_cast<std::size_t>(sy) * w + sx) * bands], bands,
                  &out.pixels[(static_cast<std::size_t>(y) * out.width + x) * bands]);
    }
  }
  return out;
}

Image resize(const Image& image, int width, int height, Filter filter) {
  const int bands = checked_bands(image);
  if (width < 1 || height < 1) throw ImageError("image size must be at least 1x1");
  if (image.width < 1 || image.height < 1) throw ImageError("cannot resize an empty image");
  Image out = like(image, width, height);
  // Tested before the kernel is chosen, so a palette picture gets here whatever filter was asked
  // for: a blend of two indices would name an unrelated colour.
  if (filter == Filter::Nearest || image.mode == "P") {
    nearest_resize(image, out, bands);
    return out;
  }
  const Kernel& kernel = filter == Filter::Bicubic ? kBicubic : kLanczos;
  // Turns the band count into a template argument, giving the inner loops a fixed length. The
  // default case serves both "RGBA" and "CMYK".
  switch (bands) {
    case 1: separable_resize<1>(image, out, kernel); break;
    case 2: separable_resize<2>(image, out, kernel); break;
    case 3: separable_resize<3>(image, out, kernel); break;
    default: separable_resize<4>(image, out, kernel); break;
  }
  return out;
}

ImageSize thumbnail_size(int width, int height, int box_w, int box_h) {
  if (width <= 0 || height <= 0) return {width, height};
  if (box_w >= width && box_h >= height) return {width, height};
  const double aspect = static_cast<double>(width) / height;
  // `distance` measures how far the ratio is off when the side is n; a tie goes to the floor. For
  // 1000x15 in a 100x100 box the exact height is 1.5: height 1 gives ratio 100, height 2 gives 50,
  // and 50 is nearer to 66.7, so 2 is chosen.
  auto closest = [](double exact, auto distance) {
    double lo = std::floor(exact);
    double hi = std::ceil(exact);
    double pick = distance(hi) < distance(lo) ? hi : lo;
    return std::max(static_cast<int>(pick), 1);
  };
  int x = box_w;
  int y = box_h;
  // If the box is at least as wide in proportion as the picture, the height is the limit and the
  // width is derived from it; otherwise the reverse.
  if (static_cast<double>(x) / y >= aspect) {
    x = closest(y * aspect, [&](double n) { return std::abs(aspect - n / y); });
  } else {
    // n can be 0 when the exact height is below 1. Distance 0 avoids the division and makes the
    // floor win, and `closest` then raises it to 1.
    y = closest(x / aspect, [&](double n) { return n == 0 ? 0.0 : std::abs(aspect - x / n); });
  }
  return {x, y};
}

Image thumbnail(Image image, int box_w, int box_h) {
  checked_bands(image);
  // Must come before thumbnail_size, which divides by the box height.
  if (box_w < 1 || box_h < 1) throw ImageError("thumbnail box must be at least 1x1");
  ImageSize size = thumbnail_size(image.width, image.height, box_w, box_h);
  // Also returns an empty picture as it is, which resize would refuse.
  if (size == ImageSize{image.width, image.height}) return image;
  return resize(image, size.width, size.height);
}

namespace {

// ITU-R 601-2 luma weights in 16-bit fixed point (they sum to 65536, so white stays 255).
std::uint8_t luma(const std::uint8_t* rgb) {
  // Adding 0x8000, half of 65536, rounds to nearest. Pure red gives (255 * 19595 + 32768) >> 16 =
  // 76.
  return static_cast<std::uint8_t>((rgb[0] * 19595u + rgb[1] * 38470u + rgb[2] * 7471u + 0x8000u) >> 16);
}

}  // namespace

Image convert(Image image, std::string_view mode) {
  const int bands = checked_bands(image);
  // Comes before the same-mode shortcut, so "P" to "P" and "CMYK" to "CMYK" are refused as well.
  if (mode != "RGB" && mode != "RGBA" && mode != "L" && mode != "LA") {
    throw ImageError("cannot convert " + image.mode + " to " + std::string(mode));
  }
  if (image.mode == mode) return image;
  const int out_bands = band_count(mode);
  const bool grey_out = out_bands <= 2;
  const bool alpha_out = out_bands == 2 || out_bands == 4;
  // Palette and info keep their defaults, because the result holds its values directly and no
  // indices.
  Image out;
  out.width = image.width;
  out.height = image.height;
  out.mode = std::string(mode);
  out.orientation = image.orientation;
  out.format = image.format;
  out.pixels.resize(pixel_count(image) * out_bands);
  const std::uint8_t* s = image.pixels.data();
  std::uint8_t* d = out.pixels.data();
  // The source mode is read once, not per pixel.
  const bool grey_in = image.mode == "L" || image.mode == "LA";
  const bool palette_in = image.mode == "P";
  const bool cmyk_in = image.mode == "CMYK";
  for (std::size_t i = 0, n = pixel_count(image); i < n; ++i, s += bands, d += out_bands) {
    // Every source pixel is first brought to this RGBA form and then written in the target layout.
    // Alpha starts opaque, so a source without alpha needs no further step.
    std::uint8_t rgba[4] = {0, 0, 0, 255};
    if (grey_in) {
      rgba[0] = rgba[1] = rgba[2] = s[0];
      if (bands == 2) rgba[3] = s[1];
    } else if (palette_in) {
      const auto& entry = image.palette[s[0]];
      std::copy_n(entry.data(), 3, rgba);
      // Entry alpha counts only when the file declared transparency; otherwise the pixel stays
      // opaque.
      if (image.info.transparency) rgba[3] = entry[3];
    } else if (cmyk_in) {
      const int white = 255 - s[3];
      // Divides by 255 with rounding in integers, both sides doubled so that the half is whole. C
      // = 100 and K = 55 give (200 * 155 * 2 + 255) / 510 = 122, for an exact 121.57.
      for (int b = 0; b < 3; ++b) rgba[b] = static_cast<std::uint8_t>((white * (255 - s[b]) * 2 + 255) / 510);
    } else {
      // Copies three or four bytes; for "RGB" the preset 255 remains as alpha.
      std::copy_n(s, bands, rgba);
    }
    if (grey_out) {
      d[0] = grey_in ? rgba[0] : luma(rgba);
    } else {
      std::copy_n(rgba, 3, d);
    }
    if (alpha_out) d[out_bands - 1] = rgba[3];
  }
  return out;
}

}  // namespace morvat::media
