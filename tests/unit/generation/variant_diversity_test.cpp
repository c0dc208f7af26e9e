// The near-duplicate test of a variant batch: signatures of known pictures, the similarity and
// its threshold, and the batch record.
#include "generation/variant_diversity.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "core/numbers.hpp"
#include "media/image.hpp"

namespace morvat::generation {
namespace {

// Builds one entry of a batch. A null index leaves variant_index out of the spec altogether, which
// is how the table below gets a record without a slot number.
Json record(Json signature, Json index) {
  Json spec = Json::object();
  if (!index.is_null()) spec["variant_index"] = std::move(index);
  return Json{{"url", "/assets/output/x.png"}, {"signature", std::move(signature)}, {"spec", std::move(spec)}};
}

std::vector<double> numbers(const Json& signature) { return signature.get<std::vector<double>>(); }

// A 16 x 16 RGB picture (no resampling at that size): the signature is the BT.601 integer grey
// with its mean removed, over 255, rounded to 4 places.
TEST(VariantSignature, GreyMeanAndRoundingAtSixteen) {
  // Each channel is a ramp that ends at 240, so nothing wraps in a byte, and the three ramps
  // differ, so swapped channels or wrong weights would show in the grey.
  media::Image image = media::make_image("RGB", 16, 16);
  std::vector<int> grey;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * 16 + x) * 3];
      p[0] = static_cast<std::uint8_t>(x * 16);
      p[1] = static_cast<std::uint8_t>(y * 16);
      p[2] = static_cast<std::uint8_t>((x + y) * 8);
      // The weights add up to 65536 and 32768 is half of that, so the shift by 16 divides with
      // rounding: equal channels of 240 give exactly 240.
      grey.push_back((19595 * p[0] + 38470 * p[1] + 7471 * p[2] + 32768) >> 16);
    }
  }
  double mean = 0;
  for (int g : grey) mean += g;
  mean /= 256;
  const Json signature = _variant_image_signature(media::encode_png(image));
  ASSERT_EQ(signature.size(), 256u);
  for (std::size_t i = 0; i < 256; ++i) {
    // Exact equality of doubles holds only if the code under test divides and rounds in the same
    // way; PNG is lossless, so the pixels arrive unchanged.
    EXPECT_EQ(signature[i].get<double>(), num::round_half_even((grey[i] - mean) / 255.0, 4)) << i;
  }
  // The corners are grey 0 and 240 around a mean of 120: -120 / 255 = -0.4706 and 120 / 255 =
  // 0.4706.
  EXPECT_EQ(signature[0].get<double>(), -0.4706);
  EXPECT_EQ(signature[255].get<double>(), 0.4706);

  // Alpha plays no part.
  media::Image with_alpha = media::convert(image, "RGBA");
  // Alpha is every fourth byte, starting at 3. The varied values would change the signature if
  // alpha were blended in or counted as a channel.
  for (std::size_t i = 3; i < with_alpha.pixels.size(); i += 4) with_alpha.pixels[i] = static_cast<std::uint8_t>(i % 251);
  EXPECT_EQ(_variant_image_signature(media::encode_png(with_alpha)), signature);
}

// Halves of 100 and 200 squeezed from 32 to 16 rows: the cubic's negative lobes ring on both
// sides of the edge (99 and 201), which a narrower or positive filter would not give.
TEST(VariantSignature, BicubicWithTheWidenedSupport) {
  media::Image image = media::make_image("L", 32, 32, 100);
  // One byte per pixel and 32 per row, so 16 * 32 is the start of the lower half.
  std::fill(image.pixels.begin() + 16 * 32, image.pixels.end(), std::uint8_t{200});
  const Json signature = _variant_image_signature(media::encode_png(image));
  ASSERT_EQ(signature.size(), 256u);
  // Rows 100 x 6, 99, 107, 193, 201, 200 x 6: mean 150.
  const std::vector<double> column = {-0.1961, -0.1961, -0.1961, -0.1961, -0.1961, -0.1961, -0.2,   -0.1686,
                                      0.1686,  0.2,     0.1961,  0.1961,  0.1961,  0.1961,  0.1961,  0.1961};
  // The picture doesn't vary from left to right, so one expected value serves a whole row. Row 6
  // is (99 - 150) / 255 = -0.2 and row 7 is (107 - 150) / 255 = -0.1686.
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) EXPECT_EQ(signature[y * 16 + x].get<double>(), column[y]) << y << "," << x;
  }
}

TEST(VariantSignature, BrightnessAndUniformPictures) {
  media::Image a = media::make_image("L", 40, 24, 0);
  // Since 7 and 90 share no factor, the pattern runs through all values from 30 to 119; the lift
  // by 50 below then ends at 169. Clipping at 255 would change differences between pixels, and the
  // signatures would no longer match.
  for (std::size_t i = 0; i < a.pixels.size(); ++i) a.pixels[i] = static_cast<std::uint8_t>(30 + (i * 7) % 90);
  media::Image b = a;
  for (auto& v : b.pixels) v += 50;  // no value reaches 255
  EXPECT_EQ(_variant_image_signature(media::encode_png(a)), _variant_image_signature(media::encode_png(b)));

  const Json red = _variant_image_signature(media::encode_png(media::make_image("RGB", 30, 20, 200)));
  const Json dark = _variant_image_signature(media::encode_jpeg(media::make_image("RGB", 20, 30, 10)));
  EXPECT_EQ(numbers(red), std::vector<double>(256, 0.0));
  // Removing the mean leaves zeros for any flat picture, so two plain pictures count as identical
  // whatever their brightness, size or file format.
  EXPECT_EQ(_variant_image_similarity(red, dark), 1.0);

  // Bytes that don't decode give null instead of an exception, and the batch check leaves such
  // records out of its comparisons.
  EXPECT_TRUE(_variant_image_signature(std::string_view()).is_null());
  EXPECT_TRUE(_variant_image_signature(std::string_view("<html>no picture</html>")).is_null());
}

TEST(VariantDiversity, BatchRecords) {
  const Json a = {0.0, 0.0}, near = {0.03, 0.03}, far = {0.0302, 0.0302};
  // The similarity is 1 minus half the difference per element: 0.03 gives 1 - 0.015 = 0.985, and
  // 0.0302 gives 0.9849, just under the threshold. Opposite signatures differ by 2 and reach 0.
  EXPECT_EQ(_variant_image_similarity(a, near), 0.985);
  EXPECT_EQ(_variant_image_similarity(a, far), 0.9849);
  // Signatures of unequal length, or a missing one, have no similarity at all. A 0 here would read
  // as a real comparison of very different pictures.
  EXPECT_EQ(_variant_image_similarity(a, Json{0.0}), std::nullopt);
  EXPECT_EQ(_variant_image_similarity(a, nullptr), std::nullopt);
  EXPECT_EQ(_variant_image_similarity(Json{1.0, -1.0}, Json{-1.0, 1.0}), 0.0);

  // Every pair is compared, and the later record of a close pair is the duplicate. In "chain", 1
  // and 3 reach only 0.98, but 3 is still reported because it is 0.99 from 2. A record without a
  // slot number goes by its position, counted from 1. With slots 5, 4, 1 the first record is kept
  // and the others are listed in ascending order.
  const struct {
    const char* name;
    Json records;
    Json duplicates;
    std::size_t comparisons;
  } rows[] = {
      {"none", Json::array(), Json::array(), 0},
      {"one", {record(a, 1)}, Json::array(), 0},
      {"all null", {record(nullptr, 1), record(nullptr, 2)}, Json::array(), 0},
      {"identical", {record(a, 1), record(a, 2)}, {2}, 1},
      {"at the threshold", {record(a, 1), record(near, 2)}, {2}, 1},
      {"just below", {record(a, 1), record(far, 2)}, Json::array(), 1},
      {"chain", {record({0.0, 0.0}, 1), record({0.02, 0.02}, 2), record({0.04, 0.04}, 3)}, {2, 3}, 3},
      {"lengths differ", {record(a, 1), record({0.0, 0.0, 0.0}, 2)}, Json::array(), 0},
      {"no slot number", {record(a, 3), record(a, nullptr)}, {2}, 1},
      {"unsorted slots", {record(a, 5), record(a, 4), record(a, 1)}, {1, 4}, 3},
  };
  for (const auto& row : rows) {
    const Json qa = _variant_diversity_qa(row.records);
    EXPECT_EQ(qa["duplicate_variant_indexes"], row.duplicates) << row.name;
    EXPECT_EQ(qa["comparisons"].size(), row.comparisons) << row.name;
    // Status, flag and retry scope all follow from whether there are duplicates, so the rows don't
    // repeat them.
    const bool found = !row.duplicates.empty();
    EXPECT_EQ(qa["status"], found ? "retry_required" : "passed") << row.name;
    EXPECT_EQ(qa["flag"], found ? "MULTI_VARIANT_DIVERSITY_TOO_LOW" : "") << row.name;
    EXPECT_EQ(qa["retry_scope"], found ? "variant_only" : "none") << row.name;
  }
  // Compares the whole record, so an added, missing or renamed key fails. The pair sits at 0.985
  // exactly, which shows that reaching the threshold already counts as a duplicate.
  const Json qa = _variant_diversity_qa(Json{record(a, 1), record(near, 2)});
  EXPECT_EQ(qa, Json::parse(R"({"status": "retry_required", "flag": "MULTI_VARIANT_DIVERSITY_TOO_LOW",
      "retry_scope": "variant_only", "method": "16x16_grayscale_perceptual_signature", "threshold": 0.985,
      "comparisons": [{"left_variant": 1, "right_variant": 2, "perceptual_similarity": 0.985}],
      "duplicate_variant_indexes": [2], "embedding_similarity": "unavailable",
      "silhouette_similarity": "unavailable", "product_structure_similarity": "unavailable"})"));
}

}  // namespace
}  // namespace morvat::generation
