// Uncompressed Windows bitmaps, read by our own small reader: libvips reads BMP only through its
// untrusted ImageMagick loader, which stays blocked. Palette files (1, 4, 8 bits) become "P";
// 16, 24 and 32-bit files "RGB", or "RGBA" when their bit fields declare an alpha mask.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>

#include "media/image.hpp"
#include "media/image_internal.hpp"

namespace morvat::media::detail {

namespace {

// The values of the header's compression field that read_layout accepts; others end in an error.
constexpr std::uint32_t kRgb = 0;
constexpr std::uint32_t kBitFields = 3;
constexpr std::uint32_t kAlphaBitFields = 6;

// Little-endian: the bytes 34 12 read as 0x1234. The cast to unsigned comes first so that bytes
// from 0x80 up do not extend their sign. The caller must have checked that the bytes exist.
std::uint32_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8;
}

std::uint32_t u32(std::string_view b, std::size_t at) {
  return u16(b, at) | u16(b, at + 2) << 16;
}

// What the header says, filled in by read_layout. Size and bit depth are checked there, but
// palette_at and data_at are compared with the length of the file only in decode_bmp.
struct Layout {
  int width = 0;
  int height = 0;
  bool top_down = false;
  int bits = 0;
  std::uint32_t compression = kRgb;
  std::uint32_t masks[4] = {};  // red, green, blue, alpha
  std::size_t palette_at = 0;
  std::size_t palette_entry = 4;
  std::size_t palette_count = 0;
  std::size_t data_at = 0;
};

ImageError bmp_error(const std::string& what) { return ImageError("cannot decode image: " + what); }

Layout read_layout(std::string_view b) {
  // 14 bytes of file header plus the smallest info header of 12, which covers the reads up to
  // offset 25.
  if (b.size() < 26) throw bmp_error("truncated BMP header");
  Layout l;
  l.data_at = u32(b, 10);
  const std::uint32_t header = u32(b, 14);
  // 64 bits wide, so that even -2147483648 can be negated; the result exceeds the int maximum and
  // is refused below.
  std::int64_t height = 0;
  // The short header has unsigned 16-bit sizes, so its rows always run bottom up, and its palette
  // entries take 3 bytes instead of 4.
  if (header == 12) {
    l.width = static_cast<int>(u16(b, 18));
    height = u16(b, 20);
    l.bits = static_cast<int>(u16(b, 24));
    l.palette_entry = 3;
  } else if (header >= 40 && header <= 124) {
    if (b.size() < 14 + 40) throw bmp_error("truncated BMP header");
    l.width = static_cast<std::int32_t>(u32(b, 18));
    height = static_cast<std::int32_t>(u32(b, 22));
    l.bits = static_cast<int>(u16(b, 28));
    l.compression = u32(b, 30);
    l.palette_count = u32(b, 46);
  } else {
    throw bmp_error("unsupported BMP header");
  }
  l.top_down = height < 0;
  height = height < 0 ? -height : height;
  if (l.width <= 0 || height <= 0 || height > std::numeric_limits<int>::max()) throw bmp_error("bad BMP size");
  l.height = static_cast<int>(height);
  // Refused here, before decode_bmp allocates by these numbers; the product is formed in 64 bits
  // because it can exceed an int.
  if (static_cast<std::uint64_t>(l.width) * static_cast<std::uint64_t>(l.height) > kMaxImagePixels) {
    throw ImageError("image too large: " + std::to_string(l.width) + "x" + std::to_string(l.height) + " pixels");
  }

  std::size_t after_header = 14 + header;
  if (l.compression == kBitFields || l.compression == kAlphaBitFields) {
    if (l.bits != 16 && l.bits != 32) throw bmp_error("BMP bit fields need 16 or 32 bits per pixel");
    // A plain info header is followed by the masks; larger headers hold them inside.
    const std::size_t masks_at = 14 + 40;
    // A fourth mask, for alpha, is read when the compression value calls for it or the header is
    // long enough to contain it.
    const std::size_t count = l.compression == kAlphaBitFields || header >= 56 ? 4 : 3;
    if (b.size() < masks_at + count * 4) throw bmp_error("truncated BMP header");
    for (std::size_t i = 0; i < count; ++i) l.masks[i] = u32(b, masks_at + i * 4);
    if (header == 40) after_header += count * 4;
  } else if (l.compression == kRgb) {
    if (l.bits == 16) {
      l.masks[0] = 0x7C00, l.masks[1] = 0x03E0, l.masks[2] = 0x001F;
    } else if (l.bits == 24 || l.bits == 32) {
      // decode_bmp assembles a pixel with its first byte lowest, and files store blue first, so
      // blue is the low mask. The alpha mask stays 0, so an uncompressed 32-bit file becomes
      // "RGB".
      l.masks[0] = 0xFF0000, l.masks[1] = 0x00FF00, l.masks[2] = 0x0000FF;
    } else if (l.bits != 1 && l.bits != 4 && l.bits != 8) {
      throw bmp_error("unsupported BMP bit depth " + std::to_string(l.bits));
    }
  } else {
    throw bmp_error("compressed BMP is not supported");
  }
  if (l.bits <= 8) {
    const std::size_t most = std::size_t{1} << l.bits;
    // A count of 0 stands for the full table, 16 entries at 4 bits; a larger count than the index
    // can reach is cut to that.
    if (l.palette_count == 0 || l.palette_count > most) l.palette_count = most;
    l.palette_at = after_header;
  } else {
    l.palette_count = 0;
  }
  return l;
}

// One channel of a bit-field pixel scaled to 0..255; a mask must be one run of bits.
struct Field {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t top = 0;  // largest value of the field
};

Field field_of(std::uint32_t mask) {
  Field f;
  // A missing channel keeps mask 0, which `scaled` and the alpha test in decode_bmp rely on. It
  // would also make the shift below 32, which is undefined.
  if (mask == 0) return f;
  f.shift = std::countr_zero(mask);
  const std::uint32_t run = mask >> f.shift;
  // A run of ones plus one shares no bit with it: 0x7C00 shifts down to 0x1F, and 0x1F & 0x20 is
  // 0. A mask with a gap, such as binary 101, leaves 100 and is refused.
  if ((run & (run + 1)) != 0) throw bmp_error("BMP bit field is not contiguous");
  f.mask = mask;
  f.top = run;
  return f;
}

std::uint8_t scaled(const Field& f, std::uint32_t pixel) {
  if (f.mask == 0) return 0;
  const std::uint64_t v = (pixel & f.mask) >> f.shift;
  // Scales with rounding: for a 5-bit field 31 gives 255 and 16 gives (4080 + 15) / 31 = 132. The
  // product needs 64 bits because a field may be up to 32 bits wide.
  return static_cast<std::uint8_t>((v * 255 + f.top / 2) / f.top);
}

}  // namespace

bool is_bmp(std::string_view bytes) { return bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M'; }

ImageHeader probe_bmp(std::string_view bytes) {
  // Only the header is needed, so a file cut off within its pixels can still be probed.
  const Layout l = read_layout(bytes);
  return {l.width, l.height, "BMP", media_type_for_format("BMP")};
}

Image decode_bmp(std::string_view b) {
  const Layout l = read_layout(b);
  // Rows are padded to a multiple of 4 bytes: 3 pixels of 24 bits take 9 bytes and have a stride
  // of 12.
  const std::uint64_t stride = (static_cast<std::uint64_t>(l.width) * l.bits + 31) / 32 * 4;
  // The first test keeps the subtraction from wrapping below zero. After both, every row read
  // below lies within the data.
  if (l.data_at > b.size() || stride * l.height > b.size() - l.data_at) throw bmp_error("truncated BMP data");

  Image out;
  out.format = "BMP";
  out.width = l.width;
  out.height = l.height;
  if (l.bits <= 8) {
    if (l.palette_at + l.palette_count * l.palette_entry > b.size()) throw bmp_error("truncated BMP palette");
    out.mode = "P";
    // Indices past the file's entries point at black entries, so every index is valid.
    out.palette.assign(std::size_t{1} << l.bits, {0, 0, 0, 255});
    for (std::size_t i = 0; i < l.palette_count; ++i) {
      const std::size_t at = l.palette_at + i * l.palette_entry;
      // The file stores blue, green, red. A fourth byte, if there is one, is ignored and the entry
      // is opaque.
      out.palette[i] = {static_cast<std::uint8_t>(b[at + 2]), static_cast<std::uint8_t>(b[at + 1]),
                        static_cast<std::uint8_t>(b[at]), 255};
    }
    out.pixels.resize(static_cast<std::size_t>(l.width) * l.height);
    const unsigned per_byte = 8 / l.bits;
    const unsigned low = (1u << l.bits) - 1;
    for (int y = 0; y < l.height; ++y) {
      // Unless the file is top down its first row is the lowest one, so the rows are read in
      // reverse.
      const int file_row = l.top_down ? y : l.height - 1 - y;
      const auto* row = reinterpret_cast<const std::uint8_t*>(b.data() + l.data_at + stride * file_row);
      std::uint8_t* dst = &out.pixels[static_cast<std::size_t>(y) * l.width];
      for (int x = 0; x < l.width; ++x) {
        const unsigned byte = row[x / per_byte];
        // The leftmost pixel sits in the highest bits: at 4 bits the byte 0xA3 gives index 10 with
        // shift 4, then 3 with shift 0.
        const unsigned shift = 8 - l.bits * (x % per_byte + 1);
        dst[x] = static_cast<std::uint8_t>((byte >> shift) & low);
      }
    }
    return out;
  }

  const Field fields[4] = {field_of(l.masks[0]), field_of(l.masks[1]), field_of(l.masks[2]), field_of(l.masks[3])};
  const bool alpha = fields[3].mask != 0;
  out.mode = alpha ? "RGBA" : "RGB";
  const int bands = alpha ? 4 : 3;
  const int bytes_per_pixel = l.bits / 8;
  out.pixels.resize(static_cast<std::size_t>(l.width) * l.height * bands);
  for (int y = 0; y < l.height; ++y) {
    const int file_row = l.top_down ? y : l.height - 1 - y;
    const auto* src = reinterpret_cast<const std::uint8_t*>(b.data() + l.data_at + stride * file_row);
    std::uint8_t* dst = &out.pixels[static_cast<std::size_t>(y) * l.width * bands];
    for (int x = 0; x < l.width; ++x, src += bytes_per_pixel, dst += bands) {
      std::uint32_t pixel = 0;
      // Starts from the last byte so that the first ends lowest: 30 20 10 becomes 0x102030.
      for (int k = bytes_per_pixel - 1; k >= 0; --k) pixel = pixel << 8 | src[k];
      // The fields are in the order red, green, blue, alpha, the same as the bands of the result.
      for (int c = 0; c < bands; ++c) dst[c] = scaled(fields[c], pixel);
    }
  }
  return out;
}

}  // namespace morvat::media::detail
