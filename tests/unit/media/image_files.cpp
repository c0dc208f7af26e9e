/*
 * Builds picture files in memory for the media tests. PNG, GIF and BMP bytes are assembled field
 * by field from small append helpers, so their layout is fixed by this code and not by the
 * encoders under test. Other formats come from running ffmpeg on a PNG that png() writes first,
 * and with_orientation() can then splice metadata into a JPEG. The functions share no state:
 * callers pass a picture or a Bmp and get the finished file as a string.
 */
#include "image_files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace morvat::media::test_files {

namespace {

void be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void le16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

std::uint32_t crc32(std::string_view data) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char c : data) {
    crc ^= c;
    // 0 - 1 wraps to all ones and 0 - 0 stays 0, so the polynomial is mixed in just when the bit
    // shifted out was 1.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void chunk(std::string& out, std::string_view type, std::string_view data) {
  // The length counts the data alone, while the checksum below covers type and data.
  be32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type) + std::string(data);
  out += body;
  be32(out, crc32(body));
}

// A zlib stream of stored (uncompressed) deflate blocks.
std::string zlib_stored(std::string_view data) {
  std::string out = "\x78\x01";
  std::size_t pos = 0;
  // A do loop, so that empty data still yields one final block. 65536 bytes give two blocks, of
  // 65535 and 1, and just the second has the final flag.
  do {
    std::size_t n = std::min<std::size_t>(65535, data.size() - pos);
    out.push_back(pos + n == data.size() ? 1 : 0);
    le16(out, static_cast<unsigned>(n));
    le16(out, static_cast<unsigned>(~n & 0xffff));
    out.append(data.substr(pos, n));
    pos += n;
  } while (pos < data.size());
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : data) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  be32(out, (b << 16) | a);
  return out;
}

}  // namespace

std::string png(const Image& image) {
  const int bands = band_count(image.mode);
  int colour_type = 0;
  if (image.mode == "LA") colour_type = 4;
  if (image.mode == "RGB") colour_type = 2;
  if (image.mode == "RGBA") colour_type = 6;
  if (image.mode == "P") colour_type = 3;
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string header;
  be32(header, static_cast<std::uint32_t>(image.width));
  be32(header, static_cast<std::uint32_t>(image.height));
  header += {8, static_cast<char>(colour_type), 0, 0, 0};
  chunk(out, "IHDR", header);
  if (image.mode == "P") {
    std::string plte, trns;
    for (const auto& e : image.palette) {
      plte += {static_cast<char>(e[0]), static_cast<char>(e[1]), static_cast<char>(e[2])};
      trns.push_back(static_cast<char>(e[3]));
    }
    // The palette has to stand before IDAT, and tRNS between the two.
    chunk(out, "PLTE", plte);
    if (image.info.transparency) chunk(out, "tRNS", trns);
  }
  std::string raw;
  const std::size_t stride = static_cast<std::size_t>(image.width) * bands;
  for (int y = 0; y < image.height; ++y) {
    raw.push_back(0);  // no row filter
    raw.append(reinterpret_cast<const char*>(&image.pixels[y * stride]), stride);
  }
  chunk(out, "IDAT", zlib_stored(raw));
  chunk(out, "IEND", "");
  return out;
}

std::string png_claiming(std::uint32_t width, std::uint32_t height) {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string header;
  be32(header, width);
  be32(header, height);
  header += {8, 2, 0, 0, 0};
  chunk(out, "IHDR", header);
  // One filter byte and three zero samples. The checksums are valid, so the claimed size is the
  // thing a reader has to object to.
  chunk(out, "IDAT", zlib_stored(std::string(4, '\0')));
  chunk(out, "IEND", "");
  return out;
}

std::string gif(const Image& image) {
  if (image.mode != "P" || image.palette.empty() || image.palette.size() > 256) {
    throw std::invalid_argument("gif: a P image with 1 to 256 entries");
  }
  // The smallest power of two that holds the palette, and at least 4 because GIF allows no smaller
  // LZW code size: 5 entries give min_code 3 and a table of 8, its tail padded with black.
  int min_code = 2;
  while ((std::size_t{1} << min_code) < image.palette.size()) ++min_code;
  const int entries = 1 << min_code;
  std::string out = "GIF89a";
  le16(out, static_cast<unsigned>(image.width));
  le16(out, static_cast<unsigned>(image.height));
  out += {static_cast<char>(0x80 | (min_code - 1)), 0, 0};  // global colour table of 2^min_code
  for (int i = 0; i < entries; ++i) {
    std::array<std::uint8_t, 4> e = i < static_cast<int>(image.palette.size()) ? image.palette[i]
                                                                               : std::array<std::uint8_t, 4>{};
    out += {static_cast<char>(e[0]), static_cast<char>(e[1]), static_cast<char>(e[2])};
  }
  if (image.info.transparency) {
    int transparent = 0;
    for (std::size_t i = 0; i < image.palette.size(); ++i) {
      if (image.palette[i][3] == 0) {
        transparent = static_cast<int>(i);
        break;
      }
    }
    out += {'\x21', '\xf9', 4, 1, 0, 0, static_cast<char>(transparent), 0};
  }
  out += '\x2c';
  le16(out, 0);
  le16(out, 0);
  le16(out, static_cast<unsigned>(image.width));
  le16(out, static_cast<unsigned>(image.height));
  out.push_back(0);
  // Uncompressed LZW: a clear code before every few pixels keeps the code width fixed.
  const unsigned clear = 1u << min_code;
  // A decoder adds a table entry per code after the first and widens its codes when the table
  // fills the current width. With 4 entries codes have 3 bits, and the run of 2 adds just code 6,
  // so 3 bits still suffice when the next clear code resets the table.
  const std::size_t run = static_cast<std::size_t>(entries) - 2;
  std::vector<unsigned> codes;
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    if (i % run == 0) codes.push_back(clear);
    codes.push_back(image.pixels[i]);
  }
  codes.push_back(clear + 1);
  std::string data;
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned code : codes) {
    // Codes are packed from the low bit up: with 3-bit codes 4, 0, 1 the first byte is 4 | 0 << 3
    // | 1 << 6 = 0x44. At most 7 bits are left over before a code of up to 9 is added, so 32 bits
    // suffice.
    bits |= code << count;
    count += min_code + 1;
    while (count >= 8) {
      data.push_back(static_cast<char>(bits & 0xff));
      bits >>= 8;
      count -= 8;
    }
  }
  if (count > 0) data.push_back(static_cast<char>(bits & 0xff));
  out.push_back(static_cast<char>(min_code));
  // GIF carries the data in sub-blocks of at most 255 bytes with a length byte in front; the zero
  // after the loop ends the chain.
  for (std::size_t pos = 0; pos < data.size(); pos += 255) {
    std::size_t n = std::min<std::size_t>(255, data.size() - pos);
    out.push_back(static_cast<char>(n));
    out.append(data, pos, n);
  }
  out += {0, ';'};
  return out;
}

std::string with_ffmpeg(const Image& image, const std::string& ext, const std::vector<std::string>& codec_args) {
  test::TempDir dir;
  auto in = dir.write("in.png", png(image));
  auto out = dir / ("out" + ext);
  platform::ProcessOptions run;
  run.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", in.string()};
  run.argv.insert(run.argv.end(), codec_args.begin(), codec_args.end());
  run.argv.push_back(out.string());
  const char* path = std::getenv("PATH");
  run.env = std::vector<std::string>{std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
  run.timeout = std::chrono::seconds(60);
  auto result = platform::run_process(run);
  // A failed run is recorded but does not stop the helper, which still goes on to read the output
  // file.
  EXPECT_TRUE(result.ok()) << result.err;
  return dir.read("out" + ext);
}

std::string with_orientation(const std::string& jpeg, int orientation) {
  // "Exif\0\0", a little-endian TIFF header and one IFD entry: tag 0x0112, SHORT, count 1.
  std::string exif("Exif\0\0II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 24);
  exif += {static_cast<char>(orientation), 0, 0, 0};
  exif += std::string(4, '\0');  // no next IFD
  std::string segment = "\xff\xe1";
  // The length counts its own two bytes but not the marker: 32 bytes of EXIF give 34, written high
  // byte first.
  segment += {static_cast<char>(((exif.size() + 2) >> 8) & 0xff), static_cast<char>((exif.size() + 2) & 0xff)};
  segment += exif;
  return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

std::string bmp(const Bmp& spec) {
  auto le32 = [](std::string& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
  };
  std::string info;
  // info leaves out the header's own size field, written separately below, so a 12-byte header has
  // 8 bytes here and a 40-byte one 36. The 12-byte form stores its sizes in 16 bits.
  if (spec.header == 12) {
    le16(info, static_cast<unsigned>(spec.width));
    le16(info, static_cast<unsigned>(spec.height));
    le16(info, 1);
    le16(info, static_cast<unsigned>(spec.bits));
  } else {
    le32(info, static_cast<std::uint32_t>(spec.width));
    le32(info, static_cast<std::uint32_t>(spec.height));
    le16(info, 1);
    le16(info, static_cast<unsigned>(spec.bits));
    le32(info, spec.compression);
    le32(info, 0);  // image size
    le32(info, 2835);
    le32(info, 2835);
    le32(info, static_cast<std::uint32_t>(spec.palette.size()));
    le32(info, 0);
    if (spec.header == 40) {
      for (std::uint32_t m : spec.masks) le32(info, m);
    } else {
      // Larger headers hold four masks inside; missing ones are 0, and the resize fills up to the
      // stated size. For 56 the masks end exactly there: 36 + 16 = 52 = 56 - 4.
      for (std::size_t i = 0; i < 4; ++i) le32(info, i < spec.masks.size() ? spec.masks[i] : 0);
      info.resize(spec.header - 4, '\0');
    }
  }
  std::string palette;
  for (const auto& c : spec.palette) {
    palette += {static_cast<char>(c[2]), static_cast<char>(c[1]), static_cast<char>(c[0])};
    if (spec.header != 12) palette.push_back(0);
  }
  std::string data;
  for (const std::string& row : spec.rows) {
    data += row;
    // The data is already a multiple of four before a row is added, so rounding the total pads
    // that row: 6 bytes become 8.
    data.resize((data.size() + 3) / 4 * 4, '\0');
  }
  const std::uint32_t offset = static_cast<std::uint32_t>(14 + 4 + info.size() + palette.size());
  std::string out = "BM";
  le32(out, offset + static_cast<std::uint32_t>(data.size()));
  le32(out, 0);
  le32(out, offset);
  le32(out, spec.header);
  return out + info + palette + data;
}

Image with_pixels(std::string_view mode, int width, int height, std::vector<std::uint8_t> pixels) {
  Image image = make_image(mode, width, height);
  // Nothing is checked against width and height here, so the caller must pass width * height *
  // bands values.
  image.pixels = std::move(pixels);
  return image;
}

std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ImageError& e) {
    return e.what();
  }
  return "";
}

Image halves(int width, int height, std::array<std::uint8_t, 3> left, std::array<std::uint8_t, 3> right) {
  Image image = make_image("RGB", width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // An odd width gives the middle column to the right: width 5 splits into 2 and 3.
      const auto& c = x < width / 2 ? left : right;
      std::copy(c.begin(), c.end(), &image.pixels[(static_cast<std::size_t>(y) * width + x) * 3]);
    }
  }
  return image;
}

}  // namespace morvat::media::test_files
