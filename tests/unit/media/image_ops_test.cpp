// Encoders, header probe, integrity check, grey conversion, compositing and the bitmap reader.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include "image_files.hpp"
#include "media/image.hpp"
#include "support/temp_dir.hpp"

namespace morvat::media {
namespace {

using test_files::with_pixels;

// Repeatable noise: 7919 % 251 is 138, so the bytes run 0, 138, 25 and so on, passing through 0 to
// 250 before they repeat. Neighbouring bytes differ much, which makes compressors work hard.
Image noise(std::string_view mode, int width, int height) {
  Image image = make_image(mode, width, height);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 7919 % 251);
  return image;
}

// A smooth picture (lossy codecs keep it close), with alpha falling across it when it has alpha.
Image gradient(std::string_view mode, int width, int height) {
  Image image = make_image(mode, width, height);
  const int bands = band_count(mode);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * width + x) * bands];
      // The ramp is smooth while the sum stays below 256; at 48x32 with four bands its maximum is
      // 94 + 93 + 60 = 247. A larger picture would wrap to 0 and get a hard edge that lossy codecs
      // spread.
      for (int b = 0; b < bands; ++b) p[b] = static_cast<std::uint8_t>((x * 2 + y * 3 + b * 20) % 256);
    }
  }
  return image;
}

using test_files::error_of;

int max_difference(const Image& a, const Image& b) {
  int most = 0;
  // The bytes are widened to int before subtracting, so the difference can be negative. b must
  // hold at least as many pixels as a.
  for (std::size_t i = 0; i < a.pixels.size(); ++i) most = std::max(most, std::abs(a.pixels[i] - b.pixels[i]));
  return most;
}

// JPEG segments before the scan: marker -> its payload (the first one of each kind).
std::map<int, std::string> jpeg_segments(const std::string& jpeg) {
  std::map<int, std::string> out;
  std::size_t pos = 2;
  while (pos + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[pos]) == 0xFF) {
    const int marker = static_cast<unsigned char>(jpeg[pos + 1]);
    // The length includes its own two bytes, so the payload is length - 2 long and the next marker
    // lies 2 + length further on.
    const std::size_t length = static_cast<unsigned char>(jpeg[pos + 2]) << 8 | static_cast<unsigned char>(jpeg[pos + 3]);
    out.try_emplace(marker, jpeg.substr(pos + 4, length - 2));
    // After the start of scan come entropy-coded bytes, which have no segment lengths to follow.
    if (marker == 0xDA) break;
    pos += 2 + length;
  }
  return out;
}

// PNG chunk names in order, and the first IDAT's payload.
std::vector<std::string> png_chunks(const std::string& png, std::string* first_idat = nullptr) {
  std::vector<std::string> names;
  std::size_t pos = 8;
  while (pos + 8 <= png.size()) {
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(png[pos + i]);
    std::string name = png.substr(pos + 4, 4);
    // Just an empty string is filled, so the caller must pass a fresh one per file; a PNG may hold
    // several IDAT chunks.
    if (name == "IDAT" && first_idat && first_idat->empty()) *first_idat = png.substr(pos + 8, length);
    names.push_back(name);
    pos += 12 + length;
  }
  return names;
}

TEST(ImageEncode, JpegHonoursQualitySubsamplingProgressionAndOptimisation) {
  const Image picture = noise("RGB", 64, 48);
  struct Case {
    const char* name;
    JpegOptions options;
    int first_quant;      // first entry of the luminance table
    int sof;              // 0xC0 baseline, 0xC2 progressive
    int luma_sampling;    // 0x22 for 4:2:0, 0x11 for 4:4:4
  };
  // libjpeg scales the first entry of its standard luminance table, 16, by quality: 50 leaves 16,
  // 95 gives (16 * 10 + 50) / 100 = 2, and 100 would give 0 and is raised to 1.
  const Case cases[] = {
      {"defaults", {}, 8, 0xC0, 0x22},
      {"quality 50, 4:4:4", {50, false, false, JpegSubsampling::k444}, 16, 0xC0, 0x11},
      {"quality 100 progressive", {100, false, true, JpegSubsampling::k420}, 1, 0xC2, 0x22},
      {"quality 95 optimised progressive", {95, true, true, JpegSubsampling::k444}, 2, 0xC2, 0x11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string jpeg = encode_jpeg(picture, c.options);
    auto segments = jpeg_segments(jpeg);
    ASSERT_TRUE(segments.count(0xDB));
    // The first payload byte holds precision and table number, so the first table entry is byte 1.
    // The ASSERT comes first because [] on a missing marker would insert an empty string.
    EXPECT_EQ(static_cast<unsigned char>(segments[0xDB][1]), c.first_quant);
    ASSERT_TRUE(segments.count(c.sof));
    // One byte of precision, two sizes of two bytes, a component count and the first component's
    // id come before its sampling byte, at index 7.
    EXPECT_EQ(static_cast<unsigned char>(segments[c.sof][7]), c.luma_sampling);
    EXPECT_FALSE(segments.count(0xE1)) << "no EXIF or XMP";
    EXPECT_FALSE(segments.count(0xE2)) << "no ICC profile";
    const Image back = decode(jpeg);
    EXPECT_EQ(back.mode, "RGB");
    EXPECT_EQ(back.format, "JPEG");
    EXPECT_EQ(back.width, 64);
  }
  // Optimised Huffman tables make the same picture smaller.
  EXPECT_LT(encode_jpeg(picture, {90, true}).size(), encode_jpeg(picture, {90, false}).size());
  // Grey and CMYK stay what they are.
  const Image grey = gradient("L", 32, 16);
  const Image grey_back = decode(encode_jpeg(grey, {95}));
  EXPECT_EQ(grey_back.mode, "L");
  EXPECT_LE(max_difference(grey_back, grey), 4);
  const Image cmyk = gradient("CMYK", 32, 16);
  const Image cmyk_back = decode(encode_jpeg(cmyk, {95, false, false, JpegSubsampling::k444}));
  EXPECT_EQ(cmyk_back.mode, "CMYK");
  EXPECT_LE(max_difference(cmyk_back, cmyk), 8);
}

TEST(ImageEncode, PngKeepsEveryModeExactlyAndWritesOnlyPixels) {
  Image palette = with_pixels("P", 3, 1, {0, 1, 2});
  palette.palette = {{255, 0, 0, 255}, {0, 255, 0, 128}, {0, 0, 255, 0}};
  palette.info.transparency = true;
  for (const Image& picture : {noise("L", 17, 5), noise("LA", 17, 5), noise("RGB", 17, 5), noise("RGBA", 17, 5), palette}) {
    SCOPED_TRACE(picture.mode);
    for (const PngOptions& options : {PngOptions{false}, PngOptions{true}, PngOptions{false, 1}}) {
      std::string idat;
      const std::string png = encode_png(picture, options);
      const auto chunks = png_chunks(png, &idat);
      for (const std::string& name : chunks) {
        // pHYs is the pixel density libvips always states; no text, EXIF or ICC chunk.
        EXPECT_TRUE(name == "IHDR" || name == "pHYs" || name == "IDAT" || name == "IEND") << name;
      }
      // The zlib header's level field: 2 for the default level 6, 3 for level 9, 0 for level 1.
      ASSERT_GE(idat.size(), 2u);
      EXPECT_EQ((static_cast<unsigned char>(idat[1]) >> 6) & 3, options.optimize ? 3 : options.level == 1 ? 0 : 2);
      const Image back = decode(png);
      // A palette picture is written with its colours expanded: PLTE and tRNS are not among the
      // chunk names accepted above, so it comes back as RGBA. The pixels are then compared through
      // RGBA on both sides, because indices and colours cannot be compared directly.
      const std::string expected_mode = picture.mode == "P" ? "RGBA" : picture.mode;
      EXPECT_EQ(back.mode, expected_mode);
      EXPECT_EQ(convert(back, "RGBA").pixels, convert(picture, "RGBA").pixels);
    }
  }
  // zlib levels run from 0 to 9; these are the values just outside.
  EXPECT_THROW(encode_png(palette, PngOptions{false, 10}), ImageError);
  EXPECT_THROW(encode_png(palette, PngOptions{false, -1}), ImageError);
}

TEST(ImageEncode, WebpIsLossyKeepsAlphaAndRefusesWhatAFormatCannotHold) {
  const Image rgba = gradient("RGBA", 48, 32);
  const std::string with_alpha = encode_webp(rgba, {90, 4});
  // The codec used is read from the chunk names: "VP8 " with a space is lossy, VP8L lossless, and
  // ALPH carries the alpha of a lossy picture. The searches scan the file's bytes and do not parse
  // chunks.
  ASSERT_EQ(with_alpha.substr(0, 4), "RIFF");
  EXPECT_EQ(with_alpha.substr(8, 4), "WEBP");
  EXPECT_NE(with_alpha.find("VP8 "), std::string::npos);
  EXPECT_NE(with_alpha.find("ALPH"), std::string::npos);
  EXPECT_EQ(with_alpha.find("VP8L"), std::string::npos);
  EXPECT_EQ(with_alpha.find("EXIF"), std::string::npos);
  EXPECT_EQ(with_alpha.find("ICCP"), std::string::npos);
  const Image back = decode(with_alpha);
  EXPECT_EQ(back.mode, "RGBA");
  // The encoder may change the colour under clear pixels; compare what shows.
  EXPECT_LE(max_difference(flatten(back, {0, 0, 0}), flatten(rgba, {0, 0, 0})), 24);
  // Quality and effort reach the encoder.
  const Image busy = noise("RGB", 64, 64);
  EXPECT_LT(encode_webp(busy, {10, 4}).size(), encode_webp(busy, {95, 4}).size());
  // Effort changes how the encoder searches, with no promise about size, so the two files need
  // just differ.
  EXPECT_NE(encode_webp(busy, {80, 0}), encode_webp(busy, {80, 6}));
  // WebP has no grey form, so L comes back as RGB.
  EXPECT_EQ(decode(encode_webp(gradient("L", 8, 8))).mode, "RGB");

  struct Refusal {
    const char* mode;
    std::function<std::string(const Image&)> encoder;
  };
  const Refusal refusals[] = {
      {"RGBA", [](const Image& i) { return encode_jpeg(i); }},
      {"LA", [](const Image& i) { return encode_jpeg(i); }},
      {"P", [](const Image& i) { return encode_jpeg(i); }},
      {"CMYK", [](const Image& i) { return encode_webp(i); }},
  };
  for (const auto& r : refusals) {
    Image picture = make_image(r.mode, 2, 2);
    // One entry, so that the refusal cannot come from an empty palette.
    if (picture.mode == "P") picture.palette = {{0, 0, 0, 255}};
    // "cannot write mode " has 18 characters; the comparison stops after the mode name and leaves
    // the rest of the message free.
    EXPECT_EQ(error_of([&] { r.encoder(picture); }).substr(0, 18 + std::strlen(r.mode)),
              "cannot write mode " + std::string(r.mode))
        << r.mode;
  }
  EXPECT_NE(error_of([&] { encode_jpeg(gradient("RGB", 4, 4), {0}); }), "");
  EXPECT_NE(error_of([&] { encode(gradient("RGB", 4, 4), "gif"); }), "");
}

// Format names are taken in mixed case and with both JPEG spellings. An alpha picture aimed at
// JPEG must be refused, not silently flattened.
TEST(ImageEncode, TranscodeDecodesAnyAndWritesTheNamedFormat) {
  const std::string png = encode_png(gradient("RGB", 20, 10));
  EXPECT_EQ(decode(transcode(png, "jpg")).format, "JPEG");
  EXPECT_EQ(decode(transcode(png, "WebP")).format, "WEBP");
  EXPECT_EQ(decode(transcode(transcode(png, "jpeg"), "png")).format, "PNG");
  EXPECT_NE(error_of([&] { transcode(encode_png(gradient("RGBA", 4, 4)), "JPEG"); }), "");
}

TEST(ImageProbe, ReadsSizeFormatAndTypeFromTheHeaderOnly) {
  const Image picture = gradient("RGB", 30, 20);
  Image palette = with_pixels("P", 2, 1, {0, 1});
  palette.palette = {{0, 0, 0, 255}, {255, 255, 255, 255}};
  const test_files::Bmp bmp{3, 2, 24, 0, 40, {}, {}, {std::string(9, 'a'), std::string(9, 'b')}};
  struct Case {
    std::string bytes;
    ImageHeader header;
  };
  const Case cases[] = {
      {encode_png(picture), {30, 20, "PNG", "image/png"}},
      {encode_jpeg(picture), {30, 20, "JPEG", "image/jpeg"}},
      {encode_webp(picture), {30, 20, "WEBP", "image/webp"}},
      {test_files::gif(palette), {2, 1, "GIF", "image/gif"}},
      {test_files::bmp(bmp), {3, 2, "BMP", "image/bmp"}},
      // Only the header: a file claiming more pixels than may be decoded still tells its size.
      {test_files::png_claiming(100000, 100000), {100000, 100000, "PNG", "image/png"}},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.format);
    const auto path = dir.write("probe.bin", c.bytes);
    for (const ImageHeader& got : {probe(c.bytes), probe_file(path)}) {
      EXPECT_EQ(got.width, c.header.width);
      EXPECT_EQ(got.height, c.header.height);
      EXPECT_EQ(got.format, c.header.format);
      EXPECT_EQ(got.media_type, c.header.media_type);
    }
  }
  EXPECT_NE(error_of([] { probe("plain text, no picture"); }), "");
  EXPECT_NE(error_of([&] { probe_file(dir / "missing.png"); }), "");
}

TEST(ImageVerify, WholeFilesPassTruncatedOnesFail) {
  const std::string png = test_files::png(noise("RGB", 64, 64));
  const std::string jpeg = encode_jpeg(noise("RGB", 64, 64));
  // Rows of 16 * 3 = 48 bytes need no padding, so the file is 54 + 96 = 150 bytes; the cut of 40
  // leaves the header and 56 bytes of pixels.
  const std::string bmp = test_files::bmp({16, 2, 24, 0, 40, {}, {}, {std::string(48, 'x'), std::string(48, 'y')}});
  test::TempDir dir;
  for (const std::string* bytes : {&png, &jpeg, &bmp}) {
    EXPECT_NO_THROW(verify(*bytes));
    EXPECT_NO_THROW(verify_file(dir.write("whole.bin", *bytes)));
    // The header alone still probes; the pixels are missing.
    const std::string cut = bytes->substr(0, bytes->size() - 40);
    // In the PNG the 40 bytes are the 12 of IEND, the 4 of the IDAT checksum and the last 24 of
    // its data, so the size can still be read.
    EXPECT_NO_THROW(probe(cut));
    EXPECT_NE(error_of([&] { verify(cut); }), "");
    EXPECT_NE(error_of([&] { verify_file(dir.write("cut.bin", cut)); }), "");
  }
}

TEST(ImageConvert, GreyByItuLumaWithAndWithoutAlpha) {
  // The last pixel is a mixed one: 0.299 * 12 + 0.587 * 34 + 0.114 * 56 = 29.93, so 30. Truncating
  // would give 29.
  const Image rgba = with_pixels("RGBA", 5, 1, {255, 0, 0, 10, 0, 255, 0, 20, 0, 0, 255, 30, 255, 255, 255, 40, 12, 34, 56, 255});
  // 0.299, 0.587, 0.114 of each, rounded.
  EXPECT_EQ(convert(rgba, "L").pixels, (std::vector<std::uint8_t>{76, 150, 29, 255, 30}));
  EXPECT_EQ(convert(rgba, "LA").pixels, (std::vector<std::uint8_t>{76, 10, 150, 20, 29, 30, 255, 40, 30, 255}));
  // Indices 1, 0 give red first, then blue, and the alpha is that of the palette entry: 76, 255
  // and 29, 0.
  Image palette = with_pixels("P", 2, 1, {1, 0});
  palette.palette = {{0, 0, 255, 0}, {255, 0, 0, 255}};
  palette.info.transparency = true;
  EXPECT_EQ(convert(palette, "LA").pixels, (std::vector<std::uint8_t>{76, 255, 29, 0}));
  EXPECT_EQ(convert(with_pixels("L", 2, 1, {7, 9}), "LA").pixels, (std::vector<std::uint8_t>{7, 255, 9, 255}));
  // Alpha is dropped, not blended: 7 stays 7 although its alpha is 9.
  EXPECT_EQ(convert(with_pixels("LA", 1, 1, {7, 9}), "L").pixels, (std::vector<std::uint8_t>{7}));
  EXPECT_EQ(convert(with_pixels("CMYK", 1, 1, {0, 0, 0, 0}), "L").pixels, (std::vector<std::uint8_t>{255}));
  EXPECT_NE(error_of([&] { convert(rgba, "HSV"); }), "");
}

TEST(ImageCompose, FlattenCropPasteAndAlphaComposite) {
  // Flatten: clear becomes the background, half alpha blends, opaque stays.
  const Image rgba = with_pixels("RGBA", 3, 1, {10, 20, 30, 0, 0, 0, 0, 128, 200, 100, 50, 255});
  // Black at alpha 128 over white keeps 127/255 of the background: 127.
  EXPECT_EQ(flatten(rgba, {255, 255, 255}).pixels, (std::vector<std::uint8_t>{255, 255, 255, 127, 127, 127, 200, 100, 50}));
  EXPECT_EQ(flatten(with_pixels("LA", 1, 1, {100, 0}), {1, 2, 3}).pixels, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(flatten(with_pixels("L", 1, 1, {100}), {1, 2, 3}).mode, "RGB");

  // Crop: inside, partly outside (zero filled), empty, inverted.
  // 1 2 3
  // 4 5 6
  const Image grid = with_pixels("L", 3, 2, {1, 2, 3, 4, 5, 6});
  struct CropCase {
    int l, t, r, b;
    std::vector<std::uint8_t> pixels;
  };
  // Right and bottom are exclusive. {2, 1, 4, 3} holds just the pixel 6 of the grid, at its top
  // left; {-1, -1, 1, 1} holds just 1, at its bottom right.
  const CropCase crops[] = {
      {1, 0, 3, 2, {2, 3, 5, 6}},
      {2, 1, 4, 3, {6, 0, 0, 0}},
      {-1, -1, 1, 1, {0, 0, 0, 1}},
      {5, 5, 6, 6, {0}},
      {1, 1, 1, 2, {}},
  };
  for (const auto& c : crops) {
    const Image got = crop(grid, c.l, c.t, c.r, c.b);
    EXPECT_EQ(got.width, c.r - c.l);
    EXPECT_EQ(got.pixels, c.pixels) << c.l << "," << c.t << "," << c.r << "," << c.b;
  }
  EXPECT_NE(error_of([&] { crop(grid, 2, 0, 1, 1); }), "");

  // Paste: plain copy clipped at the edges, then through a mask.
  Image base = make_image("L", 3, 2, 0);
  // At x 2, y -1 the source's top row and right column fall outside, so its pixel 9 alone lands,
  // at the top right.
  paste(base, with_pixels("L", 2, 2, {7, 8, 9, 10}), 2, -1);
  EXPECT_EQ(base.pixels, (std::vector<std::uint8_t>{0, 0, 9, 0, 0, 0}));
  base = make_image("RGBA", 2, 1, 100);
  const Image over = with_pixels("RGBA", 2, 1, {200, 200, 200, 200, 0, 0, 0, 0});
  const Image mask = with_pixels("L", 2, 1, {255, 51});
  // Mask 255 takes the source and 51 is one fifth: 100 * 204 / 255 + 0 = 80. The alpha band is
  // mixed like the colours, which tells paste apart from alpha compositing.
  paste(base, over, 0, 0, &mask);
  EXPECT_EQ(base.pixels, (std::vector<std::uint8_t>{200, 200, 200, 200, 80, 80, 80, 80}));
  Image with_own_alpha = make_image("RGB", 1, 1, 0);
  const Image alpha_mask = with_pixels("RGBA", 1, 1, {0, 0, 0, 128});
  // An RGBA mask counts by its alpha band; its colours are 0 and would leave the base black.
  paste(with_own_alpha, with_pixels("RGB", 1, 1, {255, 255, 255}), 0, 0, &alpha_mask);
  EXPECT_EQ(with_own_alpha.pixels, (std::vector<std::uint8_t>{128, 128, 128}));
  // A mode that differs from the base is refused, as is the mask below, whose 1x1 size does not
  // match the 2x1 source.
  EXPECT_NE(error_of([&] { paste(base, make_image("RGB", 1, 1), 0, 0); }), "");
  EXPECT_NE(error_of([&] {
              Image m = make_image("L", 1, 1);
              paste(base, over, 0, 0, &m);
            }),
            "");

  // Alpha "over": opaque source wins, clear source keeps the base, halves mix by coverage.
  const Image under = with_pixels("RGBA", 4, 1, {0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 128, 9, 9, 9, 0});
  // Third pixel: alpha is 128 + 128 * 127 / 255 = 191.75, so 192; red is 255 * 128 / 191.75 = 170
  // and blue 255 * 63.75 / 191.75 = 85. Colours are weighted by coverage and divided by the
  // resulting alpha. The fourth has a clear base, so the source comes through unchanged.
  const Image top = with_pixels("RGBA", 4, 1, {255, 0, 0, 255, 255, 0, 0, 0, 255, 0, 0, 128, 255, 0, 0, 128});
  EXPECT_EQ(alpha_composite(under, top).pixels,
            (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 255, 255, 170, 0, 85, 192, 255, 0, 0, 128}));
  EXPECT_NE(error_of([&] { alpha_composite(under, make_image("RGB", 4, 1)); }), "");
}

TEST(ImageBmp, UncompressedBitmapsOfEveryDepth) {
  using test_files::Bmp;
  auto bytes = [](std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
  };
  // Every fixture is 2x2 (or 3x2) with top row red/green, bottom row blue/white, in RGBA.
  const std::vector<std::uint8_t> expected = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
  const std::vector<std::array<std::uint8_t, 3>> palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  struct Case {
    const char* name;
    Bmp spec;
    const char* mode;
  };
  // Pixel bytes run blue, green, red. In 5-5-5 the low-byte-first words are 0x001F blue, 0x7FFF
  // white, 0x7C00 red and 0x03E0 green. Palette bits count from the high end: 0x23 is index 2 then
  // 3, 0x80 is index 1 then 0.
  const Case cases[] = {
      {"24-bit bottom-up", {2, 2, 24, 0, 40, {}, {}, {bytes({255, 0, 0, 255, 255, 255}), bytes({0, 0, 255, 0, 255, 0})}},
       "RGB"},
      {"24-bit top-down", {2, -2, 24, 0, 40, {}, {}, {bytes({0, 0, 255, 0, 255, 0}), bytes({255, 0, 0, 255, 255, 255})}},
       "RGB"},
      {"32-bit, fourth byte unused",
       {2, 2, 32, 0, 40, {}, {}, {bytes({255, 0, 0, 0, 255, 255, 255, 0}), bytes({0, 0, 255, 0, 0, 255, 0, 0})}},
       "RGB"},
      {"16-bit 5-5-5", {2, 2, 16, 0, 40, {}, {}, {bytes({0x1F, 0x00, 0xFF, 0x7F}), bytes({0x00, 0x7C, 0xE0, 0x03})}},
       "RGB"},
      {"16-bit 5-6-5 fields",
       {2, 2, 16, 3, 40, {0xF800, 0x07E0, 0x001F}, {}, {bytes({0x1F, 0x00, 0xFF, 0xFF}), bytes({0x00, 0xF8, 0xE0, 0x07})}},
       "RGB"},
      {"8-bit palette", {2, 2, 8, 0, 40, {}, palette, {bytes({2, 3}), bytes({0, 1})}}, "P"},
      {"4-bit palette", {2, 2, 4, 0, 40, {}, palette, {bytes({0x23}), bytes({0x01})}}, "P"},
      {"1-bit palette, core header", {2, 2, 1, 0, 12, {}, {{255, 0, 0}, {0, 255, 0}}, {bytes({0x80}), bytes({0x40})}},
       "P"},
      {"32-bit with alpha field, 124-byte header",
       {2, 2, 32, 3, 124, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}, {},
        {bytes({255, 0, 0, 255, 255, 255, 255, 255}), bytes({0, 0, 255, 255, 0, 255, 0, 255})}},
       "RGBA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Image got = decode(test_files::bmp(c.spec));
    EXPECT_EQ(got.format, "BMP");
    EXPECT_EQ(got.mode, c.mode);
    // A 1-bit picture has two colours and cannot show the common four, so it has its own
    // expectation. The case name selects it: renaming the case would send it to the general
    // comparison.
    if (std::string(c.name).starts_with("1-bit")) {
      // 1 bit: the top row is one red then one green pixel, the bottom one green then red.
      EXPECT_EQ(convert(got, "RGB").pixels, (std::vector<std::uint8_t>{255, 0, 0, 0, 255, 0, 0, 255, 0, 255, 0, 0}));
      continue;
    }
    EXPECT_EQ(convert(got, "RGBA").pixels, expected);
  }
  test::TempDir dir;
  const std::string plain = test_files::bmp(cases[0].spec);
  EXPECT_EQ(open(dir.write("picture.bmp", plain)).pixels, decode(plain).pixels);

  const std::string rle = test_files::bmp({2, 2, 8, 1, 40, {}, palette, {bytes({0, 0}), bytes({0, 0})}});
  const char* errors[][2] = {
      {"compressed", "compressed BMP is not supported"},
      {"truncated", "truncated BMP data"},
      {"zero width", "bad BMP size"},
      {"short", "truncated BMP header"},
  };
  // Kept in step with errors by index. The second loses its last byte, which is row padding (6
  // pixel bytes padded to 8), and is still refused; the last keeps the 14-byte file header and 6
  // bytes of the next.
  const std::string broken[] = {
      rle,
      plain.substr(0, plain.size() - 1),
      test_files::bmp({0, 2, 24, 0, 40, {}, {}, {}}),
      plain.substr(0, 20),
  };
  for (std::size_t i = 0; i < std::size(broken); ++i) {
    EXPECT_EQ(error_of([&] { decode(broken[i]); }), std::string("cannot decode image: ") + errors[i][1]) << errors[i][0];
  }
}

}  // namespace
}  // namespace morvat::media
