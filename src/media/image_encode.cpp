// Encoding: the libvips module (image_codec.hpp) writes pixels handed over as plain memory with
// no metadata attached; what each format may hold is decided here.
#include <algorithm>
#include <cctype>
#include <string_view>

#include "media/image.hpp"
#include "media/image_codec.hpp"
#include "media/image_internal.hpp"

namespace morvat::media {

namespace {

// A palette picture spelled out, since no encoder here writes our palette as given.
Image expanded(const Image& image) {
  if (image.mode != "P") return image;
  return convert(image, image.info.transparency ? "RGBA" : "RGB");
}

std::string save(const Image& image, const detail::CodecSave& request) {
  detail::checked_bands(image);
  if (image.width < 1 || image.height < 1) throw ImageError("cannot encode an empty image");
  std::string out;
  detail::codec_call([&](const detail::ImageCodec& codec, std::string& error) {
    return codec.save(image, request, out, error);
  });
  return out;
}

void require_mode(const Image& image, std::string_view format, std::initializer_list<std::string_view> modes) {
  if (std::find(modes.begin(), modes.end(), image.mode) == modes.end()) {
    throw ImageError("cannot write mode " + image.mode + " as " + std::string(format));
  }
}

std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at])) | static_cast<std::uint8_t>(b[at + 1]) << 8 |
         static_cast<std::uint8_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24;
}

void put_le32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// libvips 8.14 writes an EXIF chunk into WEBP files even when told to strip, so the container is
// rebuilt without EXIF, XMP and ICC chunks and their flags in the extended header are cleared.
std::string without_webp_metadata(const std::string& webp) {
  if (webp.size() < 12 || webp.compare(0, 4, "RIFF") != 0 || webp.compare(8, 4, "WEBP") != 0) return webp;
  std::string out = webp.substr(0, 12);
  std::size_t pos = 12;
  while (pos + 8 <= webp.size()) {
    const std::uint32_t length = le32(webp, pos + 4);
    const std::size_t whole = 8 + static_cast<std::size_t>(length) + (length & 1);
    if (whole > webp.size() - pos) return webp;  // not a container we understand: leave it
    const std::string_view name(webp.data() + pos, 4);
    if (name != "EXIF" && name != "XMP " && name != "ICCP") {
      const std::size_t at = out.size();
      out.append(webp, pos, whole);
      if (name == "VP8X" && length >= 1) out[at + 8] = static_cast<char>(out[at + 8] & ~0x2C);
    }
    pos += whole;
  }
  put_le32(out, 4, static_cast<std::uint32_t>(out.size() - 8));
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string encode_jpeg(const Image& image, const JpegOptions& options) {
  require_mode(image, "JPEG", {"L", "RGB", "CMYK"});
  if (options.quality < 1 || options.quality > 100) throw ImageError("JPEG quality must be 1 to 100");
  return save(image, {detail::CodecFormat::Jpeg, options, {}, {}});
}

std::string encode_png(const Image& image, const PngOptions& options) {
  if (options.level < 0 || options.level > 9) throw ImageError("PNG level must be 0 to 9");
  return save(expanded(image), {detail::CodecFormat::Png, {}, options, {}});
}

std::string encode_webp(const Image& image, const WebpOptions& options) {
  require_mode(image, "WEBP", {"L", "LA", "RGB", "RGBA", "P"});
  if (options.quality < 0 || options.quality > 100) throw ImageError("WEBP quality must be 0 to 100");
  if (options.effort < 0 || options.effort > 6) throw ImageError("WEBP effort must be 0 to 6");
  Image colour = expanded(image);
  if (colour.mode == "L" || colour.mode == "LA") {
    // The mode is read before the call, which moves `colour` into its by-value parameter.
    const std::string_view target = colour.mode == "L" ? "RGB" : "RGBA";
    colour = convert(std::move(colour), target);
  }
  return without_webp_metadata(save(colour, {detail::CodecFormat::Webp, {}, {}, options}));
}

std::string encode(const Image& image, std::string_view format) {
  const std::string name = upper(format);
  if (name == "JPEG" || name == "JPG") return encode_jpeg(image);
  if (name == "PNG") return encode_png(image);
  if (name == "WEBP") return encode_webp(image);
  throw ImageError("cannot encode image format " + std::string(format));
}

std::string transcode(std::string_view bytes, std::string_view format) { return encode(decode(bytes), format); }

}  // namespace morvat::media
