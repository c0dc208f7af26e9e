// Decoding through libvips. The only translation unit that sees libvips: a picture leaves here as
// plain 8-bit pixels and everything after that is plain C++.
#include <vips/vips8>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <unordered_map>

#include <fstream>

#include "media/image.hpp"
#include "media/image_internal.hpp"

namespace morvat::media {

// libvips is started once per process (its own global state, set up under its own once-guard):
// loaders marked untrusted are blocked, and the operation cache is off so a file that changed
// under the same name is read again.
void detail::ensure_vips() {
  static const bool ready = [] {
    if (VIPS_INIT("morvat")) {
      std::string reason = vips_error_buffer();
      vips_error_clear();
      throw ImageError("image library failed to start: " + reason);
    }
    vips_block_untrusted_set(TRUE);
    vips_cache_set_max(0);
    return true;
  }();
  (void)ready;
}

namespace {

using detail::ensure_vips;

// libvips keeps its error texts in one shared buffer and never clears it on its own; take the
// text of this failure and clear it so the next failure does not repeat it.
ImageError decode_error(const char* what) {
  std::string text = what ? what : "";
  vips_error_clear();
  std::replace(text.begin(), text.end(), '\n', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (text.empty()) text = "damaged or truncated data";
  return ImageError("cannot decode image: " + text);
}

// "pngload_source" -> "PNG".
std::string format_name(const vips::VImage& image) {
  if (!image.get_typeof("vips-loader")) return {};
  std::string loader = image.get_string("vips-loader");
  loader = loader.substr(0, loader.find("load"));
  for (char& c : loader) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return loader;
}

// What libvips 8.14 reports for palette files (checked with PNG and GIF files made for it):
// it always expands the palette, to 3 bands, or to 4 when the file declares transparency (a PNG
// tRNS chunk, a GIF transparent index) even if no pixel uses it, and marks the image with
// "palette-bit-depth" (GIF also carries "gif-palette"). Transparent GIF pixels come out as
// 0,0,0,0. A grey or RGB PNG with a tRNS chunk comes out with an alpha band instead ("LA",
// "RGBA"). So a palette is rebuilt here from the distinct colours, in order of first use.
bool to_palette(Image& image) {
  const int bands = band_count(image.mode);
  const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
  std::vector<std::uint8_t> indices(count);
  std::vector<std::array<std::uint8_t, 4>> palette;
  std::unordered_map<std::uint32_t, std::uint8_t> seen;
  const std::uint8_t* p = image.pixels.data();
  for (std::size_t i = 0; i < count; ++i, p += bands) {
    std::array<std::uint8_t, 4> entry{p[0], p[1], p[2], bands == 4 ? p[3] : std::uint8_t{255}};
    std::uint32_t key;
    std::memcpy(&key, entry.data(), 4);
    auto [it, added] = seen.try_emplace(key, static_cast<std::uint8_t>(palette.size()));
    if (added) {
      if (palette.size() == 256) return false;
      palette.push_back(entry);
    }
    indices[i] = it->second;
  }
  image.info.transparency = bands == 4;
  image.mode = "P";
  image.pixels = std::move(indices);
  image.palette = std::move(palette);
  return true;
}

void check_pixel_count(const vips::VImage& in) {
  if (static_cast<std::uint64_t>(in.width()) * static_cast<std::uint64_t>(in.height()) > kMaxImagePixels) {
    throw ImageError("image too large: " + std::to_string(in.width()) + "x" + std::to_string(in.height()) +
                     " pixels");
  }
}

// Pixels are pulled strip by strip on this thread. libvips 8.14 can lose a loader's failure (a
// truncated JPEG or PNG) when its worker threads compute the image (write_to_memory, random
// access); asked for directly, in order, every failure surfaces.
template <typename Use>
void pull_strips(const vips::VImage& in, Use use) {
  vips::VRegion region = in.region();
  constexpr int kStrip = 64;
  for (int top = 0; top < in.height(); top += kStrip) {
    const int rows = std::min(kStrip, in.height() - top);
    region.prepare(0, top, in.width(), rows);
    use(region, top, rows);
  }
}

Image from_vips(vips::VImage in) {
  check_pixel_count(in);
  Image out;
  out.format = format_name(in);
  if (in.get_typeof("orientation")) {
    int orientation = in.get_int("orientation");
    out.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
  }
  const bool palette = in.get_typeof("palette-bit-depth") != 0;

  VipsInterpretation kind = in.interpretation();
  const bool cmyk = kind == VIPS_INTERPRETATION_CMYK && in.bands() >= 4;
  const bool grey = kind == VIPS_INTERPRETATION_B_W || kind == VIPS_INTERPRETATION_GREY16;
  const bool rgb = kind == VIPS_INTERPRETATION_sRGB || kind == VIPS_INTERPRETATION_RGB16;
  if (!cmyk && !grey && !rgb && in.bands() >= 3) in = in.colourspace(VIPS_INTERPRETATION_sRGB);
  if (in.format() != VIPS_FORMAT_UCHAR) {
    // 16-bit samples keep their high byte; float ones are clipped to 0..255.
    in = in.cast(VIPS_FORMAT_UCHAR, vips::VImage::option()->set("shift", in.format() == VIPS_FORMAT_USHORT));
  }
  int bands = in.bands();
  if (cmyk) {
    out.mode = "CMYK";
    bands = 4;
  } else if (bands <= 2) {
    out.mode = bands == 1 ? "L" : "LA";
  } else {
    bands = std::min(bands, 4);
    out.mode = bands == 3 ? "RGB" : "RGBA";
  }
  if (bands != in.bands()) in = in.extract_band(0, vips::VImage::option()->set("n", bands));

  out.width = in.width();
  out.height = in.height();
  const std::size_t line = static_cast<std::size_t>(out.width) * bands;
  out.pixels.resize(line * out.height);
  pull_strips(in, [&](const vips::VRegion& region, int top, int rows) {
    for (int y = 0; y < rows; ++y) {
      std::memcpy(&out.pixels[(static_cast<std::size_t>(top) + y) * line], region.addr(0, top + y), line);
    }
  });

  if (palette && (out.mode == "RGB" || out.mode == "RGBA")) to_palette(out);
  return out;
}

vips::VOption* load_options() {
  return vips::VImage::option()
      ->set("access", VIPS_ACCESS_SEQUENTIAL)
      ->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
}

// The first bytes of a file, enough for any header this facility probes by itself.
std::string file_head(const std::filesystem::path& path, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ImageError("cannot decode image: cannot open " + path.string());
  std::string head(count, '\0');
  in.read(head.data(), static_cast<std::streamsize>(count));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

std::string whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ImageError("cannot decode image: cannot open " + path.string());
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw ImageError("cannot decode image: cannot read " + path.string());
  return data;
}

bool file_is_bmp(const std::filesystem::path& path) { return detail::is_bmp(file_head(path, 2)); }

// A source opens the file by its exact name; new_from_file would read a "[...]" suffix of the name
// as load options.
vips::VImage load_file(const std::filesystem::path& path) {
  vips::VSource source = vips::VSource::new_from_file(path.c_str());
  return vips::VImage::new_from_source(source, "", load_options());
}

vips::VImage load_bytes(std::string_view bytes) {
  if (bytes.empty()) throw ImageError("cannot decode image: no data");
  // new_from_buffer does not copy: the bytes outlive every use of the image here.
  return vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "", load_options());
}

ImageHeader header_of(const vips::VImage& in) {
  ImageHeader header{in.width(), in.height(), format_name(in), {}};
  header.media_type = media_type_for_format(header.format);
  return header;
}

void pull_all(const vips::VImage& in) {
  check_pixel_count(in);
  pull_strips(in, [](const vips::VRegion&, int, int) {});
}

}  // namespace

Image decode(std::string_view bytes) {
  ensure_vips();
  if (detail::is_bmp(bytes)) return detail::decode_bmp(bytes);
  try {
    return from_vips(load_bytes(bytes));
  } catch (const vips::VError& e) {
    throw decode_error(e.what());
  }
}

Image open(const std::filesystem::path& path) {
  ensure_vips();
  if (file_is_bmp(path)) return detail::decode_bmp(whole_file(path));
  try {
    return from_vips(load_file(path));
  } catch (const vips::VError& e) {
    throw decode_error(e.what());
  }
}

ImageHeader probe(std::string_view bytes) {
  ensure_vips();
  if (detail::is_bmp(bytes)) return detail::probe_bmp(bytes);
  try {
    return header_of(load_bytes(bytes));
  } catch (const vips::VError& e) {
    throw decode_error(e.what());
  }
}

ImageHeader probe_file(const std::filesystem::path& path) {
  ensure_vips();
  // Every header field the bitmap reader looks at lies in the first 70 bytes.
  std::string head = file_head(path, 256);
  if (detail::is_bmp(head)) return detail::probe_bmp(head);
  try {
    return header_of(load_file(path));
  } catch (const vips::VError& e) {
    throw decode_error(e.what());
  }
}

void verify(std::string_view bytes) {
  ensure_vips();
  if (detail::is_bmp(bytes)) {
    detail::decode_bmp(bytes);
    return;
  }
  try {
    pull_all(load_bytes(bytes));
  } catch (const vips::VError& e) {
    throw decode_error(e.what());
  }
}

void verify_file(const std::filesystem::path& path) {
  ensure_vips();
  if (file_is_bmp(path)) {
    detail::decode_bmp(whole_file(path));
    return;
  }
  try {
    pull_all(load_file(path));
  } catch (const vips::VError& e) {
    throw decode_error(e.what());
  }
}

std::string media_type_for_format(std::string_view format) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"PNG", "image/png"},   {"JPEG", "image/jpeg"}, {"WEBP", "image/webp"}, {"GIF", "image/gif"},
      {"BMP", "image/bmp"},   {"TIFF", "image/tiff"}, {"HEIF", "image/heif"}, {"SVG", "image/svg+xml"},
      {"JP2K", "image/jp2"}, {"JXL", "image/jxl"},
  };
  for (const auto& [name, type] : kTypes) {
    if (name == format) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace morvat::media
