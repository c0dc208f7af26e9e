// The image module (morvat-image.so): decoding and encoding through libvips, the only code that
// sees it. A picture leaves here as plain 8-bit pixels and everything after that is plain C++ in
// the program. Its one exported symbol is the entry point; nothing here throws past it.
#include <vips/vips8>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>

#include "media/image.hpp"
#include "media/image_codec.hpp"

namespace morvat::media {

namespace {

// libvips keeps its error texts in one shared buffer and never clears it on its own; take the
// text of this failure and clear it so the next failure does not repeat it.
std::string vips_failure(const char* prefix, const char* what, const char* fallback) {
  std::string text = what ? what : "";
  vips_error_clear();
  std::replace(text.begin(), text.end(), '\n', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (text.empty()) text = fallback;
  return prefix + text;
}

// "pngload_source" -> "PNG".
std::string format_name(const vips::VImage& image) {
  if (!image.get_typeof("vips-loader")) return {};
  std::string loader = image.get_string("vips-loader");
  loader = loader.substr(0, loader.find("load"));
  for (char& c : loader) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return loader;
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

// What libvips 8.14 reports for palette files (checked with PNG and GIF files made for it): it
// always expands the palette, to 3 bands, or to 4 when the file declares transparency (a PNG tRNS
// chunk, a GIF transparent index) even if no pixel uses it, and marks the image with
// "palette-bit-depth". The program rebuilds the palette from the pixels.
Image from_vips(vips::VImage in, bool& palette) {
  check_pixel_count(in);
  Image out;
  out.format = format_name(in);
  if (in.get_typeof("orientation")) {
    int orientation = in.get_int("orientation");
    out.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
  }
  palette = in.get_typeof("palette-bit-depth") != 0;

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
  return out;
}

vips::VOption* load_options() {
  return vips::VImage::option()
      ->set("access", VIPS_ACCESS_SEQUENTIAL)
      ->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
}

// A file is opened through a source by its exact name; new_from_file would read a "[...]" suffix
// of the name as load options. Bytes are not copied: they outlive every use of the image here.
vips::VImage load(const detail::CodecSource& source) {
  if (source.file) {
    vips::VSource file = vips::VSource::new_from_file(source.file);
    return vips::VImage::new_from_source(file, "", load_options());
  }
  if (source.bytes.empty()) throw ImageError("cannot decode image: no data");
  return vips::VImage::new_from_buffer(source.bytes.data(), source.bytes.size(), "", load_options());
}

// The pixels as a libvips image that shares (does not copy) the picture's memory. The program
// has checked that they match the size and mode.
vips::VImage wrap(const Image& image) {
  const int bands = static_cast<int>(image.pixels.size() / (static_cast<std::size_t>(image.width) * image.height));
  vips::VImage in = vips::VImage::new_from_memory(const_cast<std::uint8_t*>(image.pixels.data()),
                                                  image.pixels.size(), image.width, image.height, bands,
                                                  VIPS_FORMAT_UCHAR);
  VipsInterpretation kind = bands <= 2 ? VIPS_INTERPRETATION_B_W
                            : image.mode == "CMYK" ? VIPS_INTERPRETATION_CMYK
                                                   : VIPS_INTERPRETATION_sRGB;
  return in.copy(vips::VImage::option()->set("interpretation", kind));
}

// Every saver is told to strip, so nothing but pixels reaches the file.
vips::VOption* save_options(const detail::CodecSave& request) {
  using detail::CodecFormat;
  switch (request.format) {
    case CodecFormat::Jpeg:
      return vips::VImage::option()
          ->set("Q", request.jpeg.quality)
          ->set("optimize_coding", request.jpeg.optimize)
          ->set("interlace", request.jpeg.progressive)
          ->set("subsample_mode", request.jpeg.subsampling == JpegSubsampling::k420 ? VIPS_FOREIGN_SUBSAMPLE_ON
                                                                                    : VIPS_FOREIGN_SUBSAMPLE_OFF)
          ->set("strip", true);
    case CodecFormat::Png:
      return vips::VImage::option()
          ->set("compression", request.png.optimize ? 9 : request.png.level)
          ->set("filter", request.png.optimize ? VIPS_FOREIGN_PNG_FILTER_ALL : VIPS_FOREIGN_PNG_FILTER_PAETH)
          ->set("strip", true);
    case CodecFormat::Webp:
      return vips::VImage::option()
          ->set("Q", request.webp.quality)
          ->set("effort", request.webp.effort)
          ->set("lossless", false)
          ->set("strip", true);
  }
  return vips::VImage::option();
}

const char* suffix(detail::CodecFormat format) {
  switch (format) {
    case detail::CodecFormat::Jpeg: return ".jpg";
    case detail::CodecFormat::Png: return ".png";
    case detail::CodecFormat::Webp: return ".webp";
  }
  return ".png";
}

// Runs one codec call: libvips's failures become the messages the program reports (`unsaid` when
// libvips gives no reason), and nothing is thrown past the module's edge.
template <typename Work>
bool guarded(const char* failing, const char* unsaid, std::string& error, Work work) {
  try {
    work();
    return true;
  } catch (const vips::VError& e) {
    error = vips_failure(failing, e.what(), unsaid);
  } catch (const std::bad_alloc&) {
    error = std::string(failing) + "out of memory";
  } catch (const std::exception& e) {
    error = e.what();
  }
  return false;
}

template <typename Work>
bool decoding(std::string& error, Work work) {
  return guarded("cannot decode image: ", "damaged or truncated data", error, work);
}

bool decode(const detail::CodecSource& source, Image& out, bool& palette, std::string& error) {
  return decoding(error, [&] { out = from_vips(load(source), palette); });
}

bool probe(const detail::CodecSource& source, ImageHeader& out, std::string& error) {
  return decoding(error, [&] {
    vips::VImage in = load(source);
    out = ImageHeader{in.width(), in.height(), format_name(in), {}};
  });
}

bool verify(const detail::CodecSource& source, std::string& error) {
  return decoding(error, [&] {
    vips::VImage in = load(source);
    check_pixel_count(in);
    pull_strips(in, [](const vips::VRegion&, int, int) {});
  });
}

bool save(const Image& image, const detail::CodecSave& request, std::string& out, std::string& error) {
  return guarded("cannot encode image: ", "", error, [&] {
    void* buffer = nullptr;
    std::size_t size = 0;
    wrap(image).write_to_buffer(suffix(request.format), &buffer, &size, save_options(request));
    const std::unique_ptr<void, void (*)(gpointer)> owned(buffer, g_free);
    out.assign(static_cast<const char*>(buffer), size);
  });
}

constexpr detail::ImageCodec kCodec{decode, probe, verify, save};

}  // namespace

}  // namespace morvat::media

// Starts libvips: loaders marked untrusted are blocked, and the operation cache is off so a file
// that changed under the same name is read again. The loader calls this again after a failed load;
// libvips starts only once in a process (a second vips_init after a failed one reports success
// with nothing started), so a failed start is answered again as it was.
extern "C" __attribute__((visibility("default"))) const morvat::media::detail::ImageCodec* morvat_image_module_v1(
    std::string& error) {
  static std::string failed;
  static bool started = false;
  if (!failed.empty()) {
    error = failed;
    return nullptr;
  }
  if (!started && VIPS_INIT("morvat")) {
    failed = std::string("image library failed to start: ") + vips_error_buffer();
    vips_error_clear();
    error = failed;
    return nullptr;
  }
  started = true;
  vips_block_untrusted_set(TRUE);
  vips_cache_set_max(0);
  return &morvat::media::kCodec;
}

// The loader calls it through this type.
static_assert(std::is_same_v<decltype(&morvat_image_module_v1), morvat::media::detail::ImageModuleEntry>);
