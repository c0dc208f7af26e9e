#pragma once
// The near-duplicate test of a variant batch: each accepted slot image is reduced to a small
// perceptual signature (a 16 x 16 grey thumbnail with its mean brightness removed), every pair of
// slots is compared, and the later slot of a pair that is practically the same picture is named
// for one more generation. Pure functions; any thread; nothing kept between calls.
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace morvat::media {
struct Image;
}

namespace morvat::generation {

// The key under which a slot result carries the variant contract it was generated from; the front
// end and stored batch records read it under this name.
inline constexpr std::string_view kSlotContractKey = "spec";

inline constexpr double kVariantSimilarityThreshold = 0.985;
inline constexpr std::string_view kVariantSignatureMethod = "16x16_grayscale_perceptual_signature";

// 256 numbers, row by row: (grey - mean grey) / 255 rounded to 4 places (ties to even), from
// the picture as stored (no orientation), grey by the BT.601 integer luma, squeezed to 16 x 16
// with the bicubic filter. Null for empty bytes, bytes that do not decode, and when the image
// library finds no thread, descriptor or memory for it. Never throws.
Json _variant_image_signature(std::string_view image_data);
// The same for a picture already decoded.
Json _variant_image_signature(const media::Image& image);

// 1 - mean |a - b| / 2, clamped to 0..1 and rounded to 4 places; nullopt when either is not a
// non-empty list or the lengths differ.
std::optional<double> _variant_image_similarity(const Json& left, const Json& right);

// The diversity record of slot results in slot order (reads "signature" and the contract's
// "variant_index" only): status, flag, retry_scope, method, threshold, comparisons,
// duplicate_variant_indexes (the later slot of each pair at 0.985 or more, ascending, once each),
// and the three measures this system does not compute ("unavailable").
Json _variant_diversity_qa(const Json& records);

}  // namespace morvat::generation
