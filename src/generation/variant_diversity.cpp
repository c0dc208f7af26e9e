/*
 * Compares the pictures of a batch by small grey signatures and reports which slots are too alike.
 * A picture is decoded, reduced to a signature and stored in its slot record;
 * _variant_diversity_qa later reads the signatures of all records in pairs and marks the later one
 * of each close pair. A failed signature is null and leaves its slot out of the comparison instead
 * of failing the batch.
 */
#include "generation/variant_diversity.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/numbers.hpp"
#include "core/value.hpp"
#include "media/image.hpp"

namespace morvat::generation {

namespace {

// A signature thus has 16 x 16 = 256 values.
constexpr int kSignatureSide = 16;

// A slot's number as an integer: a whole number, or a text of one; nullopt otherwise.
std::optional<std::int64_t> slot_number(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound keeps the conversion within the integer's range. A fraction is cut off, so 2.7
    // gives 2.
    if (std::isfinite(d) && std::abs(d) < 9e15) return static_cast<std::int64_t>(d);
    return std::nullopt;
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) return num::parse_int(v.get<std::string>());
  return std::nullopt;
}

const Json& contract_variant_index(const Json& record) {
  // The result is a reference, so the missing case needs a null that outlives the call; otherwise
  // it points into the record, which must stay alive.
  static const Json null_value;
  if (!record.is_object()) return null_value;
  const Json* contract = value::get(record, kSlotContractKey);
  if (!contract || !contract->is_object()) return null_value;
  const Json* index = value::get(*contract, "variant_index");
  return index ? *index : null_value;
}

const Json& signature_of(const Json& record) {
  static const Json null_value;
  if (!record.is_object()) return null_value;
  const Json* s = value::get(record, "signature");
  return s ? *s : null_value;
}

}  // namespace

Json _variant_image_signature(const media::Image& image) {
  try {
    const media::Image grey = media::resize(media::convert(image, "L"), kSignatureSide, kSignatureSide,
                                            media::Filter::Bicubic);
    if (grey.pixels.empty()) return nullptr;
    double sum = 0.0;
    for (std::uint8_t v : grey.pixels) sum += v;
    const double mean = sum / static_cast<double>(grey.pixels.size());
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(grey.pixels.size());
    // Subtracting the mean leaves the pattern of light and dark without the overall brightness. A
    // pixel of 200 with a mean of 100 gives 0.3922.
    for (std::uint8_t v : grey.pixels) out.push_back(num::round_half_even((v - mean) / 255.0, 4));
    return out;
  } catch (const std::exception&) {
    return nullptr;
  }
}

Json _variant_image_signature(std::string_view image_data) {
  if (image_data.empty()) return nullptr;
  try {
    return _variant_image_signature(media::decode(image_data));
  } catch (const std::exception&) {  // a shortage of the image library too: no signature
    return nullptr;
  }
}

std::optional<double> _variant_image_similarity(const Json& left, const Json& right) {
  if (!left.is_array() || !right.is_array() || left.empty() || left.size() != right.size()) return std::nullopt;
  double distance = 0.0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (!left[i].is_number() || !right[i].is_number()) return std::nullopt;
    distance += std::abs(left[i].get<double>() - right[i].get<double>());
  }
  distance /= static_cast<double>(left.size());
  // Signature values lie between -1 and 1, so a mean distance is at most 2 and halving it fits the
  // 0 to 1 scale: a distance of 0.1 gives 0.95.
  return num::round_half_even(num::clamp(1.0 - distance / 2.0, 0.0, 1.0), 4);
}

Json _variant_diversity_qa(const Json& records) {
  Json comparisons = Json::array();
  std::set<std::size_t> marked;
  const std::size_t n = records.is_array() ? records.size() : 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const auto similarity = _variant_image_similarity(signature_of(records[i]), signature_of(records[j]));
      // Without two usable signatures of equal length, the pair is neither listed nor marked.
      if (!similarity) continue;
      comparisons.push_back(Json{{"left_variant", contract_variant_index(records[i])},
                                 {"right_variant", contract_variant_index(records[j])},
                                 {"perceptual_similarity", *similarity}});
      // Marking the later slot keeps the first picture of a group. A marked slot is still compared
      // with those after it, so if 1 resembles 2 and 2 resembles 3, both 2 and 3 are marked even
      // when 1 and 3 differ.
      if (*similarity >= kVariantSimilarityThreshold) marked.insert(j);
    }
  }
  std::vector<std::int64_t> indexes;  // one per marked position
  for (std::size_t j : marked) {
    const auto number = slot_number(contract_variant_index(records[j]));
    // A missing, unreadable or zero slot number falls back to the position counted from 1, so
    // position 2 is reported as 3.
    indexes.push_back(number && *number != 0 ? *number : static_cast<std::int64_t>(j) + 1);
  }
  // Slot numbers come from the contracts and need not follow the record order, so the set's order
  // of positions is not enough.
  std::sort(indexes.begin(), indexes.end());
  Json duplicates = Json::array();
  for (std::int64_t v : indexes) duplicates.push_back(v);
  const bool found = !marked.empty();
  return Json{{"status", found ? "retry_required" : "passed"},
              {"flag", found ? "MULTI_VARIANT_DIVERSITY_TOO_LOW" : ""},
              {"retry_scope", found ? "variant_only" : "none"},
              {"method", kVariantSignatureMethod},
              {"threshold", kVariantSimilarityThreshold},
              {"comparisons", std::move(comparisons)},
              {"duplicate_variant_indexes", std::move(duplicates)},
              {"embedding_similarity", "unavailable"},
              {"silhouette_similarity", "unavailable"},
              {"product_structure_similarity", "unavailable"}};
}

}  // namespace morvat::generation
