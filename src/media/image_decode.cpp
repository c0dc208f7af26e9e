// Decoding: BMP by our own reader, every other format by the libvips module (image_codec.hpp);
// palettes, which libvips hands over expanded, are rebuilt here.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <unordered_map>

#include "media/image.hpp"
#include "media/image_codec.hpp"
#include "media/image_internal.hpp"

namespace morvat::media {

namespace {

// libvips 8.14 always expands a palette file, to 3 bands, or to 4 when the file declares
// transparency (a PNG tRNS chunk, a GIF transparent index) even if no pixel uses it (transparent
// GIF pixels come out as 0,0,0,0; a grey or RGB PNG with a tRNS chunk comes out with an alpha band
// instead, "LA" or "RGBA"). So a palette is rebuilt here from the distinct colours, in order of
// first use.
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

// A file that cannot be opened or read: a shortage of descriptors or memory as such, anything
// else as a picture that cannot be read, named by its file name alone.
[[noreturn]] void unreadable(const char* doing, const std::filesystem::path& path, int error) {
  const std::string why = std::string("cannot decode image: ") + doing + " " + path.filename().string() + ": " +
                          std::strerror(error);
  if (error == EMFILE || error == ENFILE || error == ENOMEM) throw ImageShortage(why);
  throw ImageError(why);
}

// The first bytes of a file, enough for any header this facility probes by itself.
std::string file_head(const std::filesystem::path& path, std::size_t count) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) unreadable("cannot open", path, errno);
  std::string head(count, '\0');
  in.read(head.data(), static_cast<std::streamsize>(count));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

std::string whole_file(const std::filesystem::path& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) unreadable("cannot open", path, errno);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) unreadable("cannot read", path, errno);
  return data;
}

bool file_is_bmp(const std::filesystem::path& path) { return detail::is_bmp(file_head(path, 2)); }

detail::CodecSource bytes_source(std::string_view bytes) { return {bytes, nullptr}; }
detail::CodecSource file_source(const std::filesystem::path& path) { return {{}, path.c_str()}; }

Image decoded(const detail::CodecSource& source) {
  Image out;
  bool palette = false;
  detail::codec_call([&](const detail::ImageCodec& codec, std::string& error) {
    return codec.decode(source, out, palette, error);
  }, source.file);
  if (palette && (out.mode == "RGB" || out.mode == "RGBA")) to_palette(out);
  return out;
}

ImageHeader probed(const detail::CodecSource& source) {
  ImageHeader header;
  detail::codec_call([&](const detail::ImageCodec& codec, std::string& error) {
    return codec.probe(source, header, error);
  }, source.file);
  header.media_type = media_type_for_format(header.format);
  return header;
}

void verified(const detail::CodecSource& source) {
  detail::codec_call([&](const detail::ImageCodec& codec, std::string& error) { return codec.verify(source, error); },
                     source.file);
}

}  // namespace

Image decode(std::string_view bytes) {
  if (detail::is_bmp(bytes)) return detail::decode_bmp(bytes);
  return decoded(bytes_source(bytes));
}

Image open(const std::filesystem::path& path) {
  if (file_is_bmp(path)) return detail::decode_bmp(whole_file(path));
  return decoded(file_source(path));
}

ImageHeader probe(std::string_view bytes) {
  if (detail::is_bmp(bytes)) return detail::probe_bmp(bytes);
  return probed(bytes_source(bytes));
}

ImageHeader probe_file(const std::filesystem::path& path) {
  // Every header field the bitmap reader looks at lies in the first 70 bytes.
  std::string head = file_head(path, 256);
  if (detail::is_bmp(head)) return detail::probe_bmp(head);
  return probed(file_source(path));
}

void verify(std::string_view bytes) {
  if (detail::is_bmp(bytes)) {
    detail::decode_bmp(bytes);
    return;
  }
  verified(bytes_source(bytes));
}

void verify_file(const std::filesystem::path& path) {
  if (file_is_bmp(path)) {
    detail::decode_bmp(whole_file(path));
    return;
  }
  verified(file_source(path));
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
