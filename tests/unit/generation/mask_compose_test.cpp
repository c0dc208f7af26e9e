/*
 * Checks the picture side of masked edits: turning a mask into an editable area, laying base
 * pixels back over a generated picture, bringing a result to the requested size and drawing the
 * area as a blue overlay. In the area 255 means editable and 0 means keep. Compositing and the
 * overlay are forgiving, returning the input or an empty string and logging to the sink when a
 * picture cannot be decoded, whereas restoring dimensions throws. Small synthetic pictures keep
 * the expected pixels computable by hand.
 */
#include "generation/mask_compose.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/base64.hpp"
#include "image_fixtures.hpp"

namespace morvat::generation {
namespace {

using test::pixel_at;
using test::solid;

TEST(MaskEditAlpha, PixelRuleAndNearestScaling) {
  // The pixels sit on both sides of each limit. Opaque grey 127 is kept, and raising one channel
  // to 128 makes it editable; black is editable at alpha 127 and kept at 128.
  const std::array<std::array<std::uint8_t, 4>, 5> px = {{
      {127, 127, 127, 255}, {128, 127, 127, 255}, {0, 0, 0, 127}, {0, 0, 0, 128}, {255, 255, 255, 255}}};
  media::Image mask = media::make_image("RGBA", 5, 1);
  for (std::size_t i = 0; i < px.size(); ++i) std::copy(px[i].begin(), px[i].end(), &mask.pixels[i * 4]);
  EXPECT_EQ(mask_edit_alpha(mask, 5, 1).pixels, (std::vector<std::uint8_t>{0, 255, 255, 0, 255}));

  media::Image checker = media::make_image("L", 2, 2);
  checker.pixels = {255, 0, 0, 255};
  const media::Image area = mask_edit_alpha(checker, 4, 4);
  EXPECT_EQ(area.mode, "L");
  // Each source pixel becomes a 2x2 block. Smooth scaling would leave values between 0 and 255
  // along the edges.
  EXPECT_EQ(area.pixels, (std::vector<std::uint8_t>{255, 255, 0, 0, 255, 255, 0, 0, 0, 0, 255, 255, 0, 0, 255, 255}));
}

TEST(MaskedEditComposite, BasePixelsOutsideTheArea) {
  std::vector<std::string> lines;
  auto sink = [&](std::string_view line) { lines.emplace_back(line); };
  const std::string generated = test::jpeg(64, 32, {250, 10, 10, 0});
  const std::string base = test::png(16, 8, {10, 200, 10, 255}, "RGB");
  // The three pictures share the 2:1 shape but not the size; the result follows the generated one,
  // 64x32. Four of the mask's eight columns are white, so the editable part ends at x = 32.
  media::Image half = solid("RGBA", 8, 4, {0, 0, 0, 255});
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) std::fill_n(&half.pixels[(y * 8 + x) * 4], 4, 255);  // left half white
  }
  const std::string out = composite_masked_edit(generated, base, media::encode_png(half), sink);
  EXPECT_EQ(media::probe(out).format, "JPEG");
  EXPECT_EQ(media::probe(out).width, 64);
  // The samples lie far from the seam at x = 32 and are compared with limits, not exact values,
  // because JPEG is lossy and smears colour across edges.
  const auto left = pixel_at(out, 5, 16), right = pixel_at(out, 58, 16);
  EXPECT_GT(left[0], 200);   // generated red kept in the editable half
  EXPECT_GT(right[1], 150);  // base green elsewhere
  EXPECT_LT(right[0], 60);

  const std::string from_gif = composite_masked_edit(test::gif_1x1(), base, media::encode_png(half), sink);
  EXPECT_EQ(media::probe(from_gif).format, "PNG");
  EXPECT_TRUE(lines.empty());

  // An undecodable mask costs one log line, and the generated bytes come back untouched. The empty
  // inputs below are handled silently, so the count stays at one.
  EXPECT_EQ(composite_masked_edit(generated, base, "not an image", sink), generated);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("masked edit composite skipped: ", 0), 0u);
  EXPECT_EQ(composite_masked_edit(generated, "", media::encode_png(half), sink), generated);
  EXPECT_EQ(composite_masked_edit("", base, base, sink), "");
  EXPECT_EQ(lines.size(), 1u);
}

TEST(RestoreImageDimensions, Tuples) {
  const auto check = [](const RestoredImage& r, const std::string& size, bool resized, const std::string& mime,
                        const std::string& quality, const std::string& conversion) {
    EXPECT_EQ(r.postprocess_size, size);
    EXPECT_EQ(r.resize_applied, resized);
    EXPECT_EQ(r.saved_mime, mime);
    EXPECT_EQ(r.jpeg_quality, quality);
    EXPECT_EQ(r.color_conversion, conversion);
  };
  // None of these names a usable size, a zero edge included. The bytes are no picture and still
  // come back, so they cannot have been decoded.
  for (const char* none : {"auto", "", "0x10"}) {
    const RestoredImage r = restore_image_dimensions("not an image", none);
    EXPECT_EQ(r.bytes, "not an image");
    check(r, "", false, "", "", "none");
  }
  const std::string square = test::png(1024, 1024);
  const RestoredImage same = restore_image_dimensions(square, "1024x1024");
  // A matching size returns the same bytes, which spares the picture a second encoding.
  EXPECT_EQ(same.bytes, square);
  check(same, "1024x1024", false, "image/png", "provider-original", "none");

  // The separator may be an asterisk with blanks, and the reported size is normalised to
  // "1024x768". The square picture ends up at exactly that size although the shape differs.
  const RestoredImage stretched = restore_image_dimensions(test::png(1000, 1000), "1024 * 768");
  check(stretched, "1024x768", true, "image/png", "n/a", "none");
  EXPECT_EQ(media::probe(stretched.bytes).width, 1024);
  EXPECT_EQ(media::probe(stretched.bytes).height, 768);

  const RestoredImage cmyk = restore_image_dimensions(media::encode_jpeg(solid("CMYK", 20, 10, {0, 50, 100, 0})), "10x5");
  check(cmyk, "10x5", true, "image/jpeg", "0.95", "to-RGB");
  EXPECT_EQ(media::decode(cmyk.bytes).mode, "RGB");

  const RestoredImage gif = restore_image_dimensions(test::gif_1x1(), "2x2");
  check(gif, "2x2", true, "image/png", "n/a", "none");
  EXPECT_EQ(media::probe(gif.bytes).format, "PNG");

  const RestoredImage webp = restore_image_dimensions(media::encode_webp(solid("RGB", 8, 8, {1, 2, 3, 0})), "4x4");
  check(webp, "4x4", true, "image/webp", "n/a", "none");

  // Once a real size is asked for the bytes must decode, and a failure reaches the caller.
  EXPECT_THROW(restore_image_dimensions("not an image", "10x10"), media::ImageError);
}

TEST(VisualMaskOverlay, BlueOverEditableArea) {
  std::vector<std::string> lines;
  auto sink = [&](std::string_view line) { lines.emplace_back(line); };
  media::Image base = solid("RGBA", 400, 200, {255, 255, 255, 255});
  std::fill_n(&base.pixels[0], 4, 0);  // (0, 0) fully transparent
  // A fully transparent mask makes the whole picture editable, so the tint must reach both sample
  // points.
  const std::string clear_mask = media::encode_png(solid("RGBA", 100, 50, {0, 0, 0, 0}));
  const std::string url = visual_mask_overlay_data_url(media::encode_png(base), clear_mask, sink);
  ASSERT_EQ(url.rfind("data:image/png;base64,", 0), 0u);
  // The prefix "data:image/png;base64," is 22 characters long.
  const std::string bytes = *base64::decode_strict(url.substr(22));
  EXPECT_EQ(media::probe(bytes).width, 400);
  const auto white = pixel_at(bytes, 10, 10), clear = pixel_at(bytes, 0, 0);
  // The tint is (0, 160, 255) at alpha 120. Over white, red is 255 * 135 / 255 = 135 and green is
  // 160 * 120 / 255 + 135, about 210. Over the transparent pixel the tint itself remains, alpha
  // included.
  EXPECT_NEAR(white[0], 135, 1);
  EXPECT_NEAR(white[1], 210, 1);
  EXPECT_EQ(white[2], 255);
  EXPECT_EQ(white[3], 255);
  EXPECT_EQ(clear, (std::array<std::uint8_t, 4>{0, 160, 255, 120}));

  const std::string black_mask = media::encode_png(solid("RGB", 100, 50, {0, 0, 0, 0}));
  const std::string plain = visual_mask_overlay_data_url(media::encode_png(base), black_mask, sink);
  // An opaque black mask leaves nothing editable, and PNG is lossless, so the pixels must match
  // exactly.
  EXPECT_EQ(media::decode(*base64::decode_strict(plain.substr(22))).pixels, base.pixels);

  EXPECT_EQ(visual_mask_overlay_data_url("", black_mask, sink), "");
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(visual_mask_overlay_data_url("not an image", black_mask, sink), "");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("visual mask reference skipped: ", 0), 0u);
}

}  // namespace
}  // namespace morvat::generation
