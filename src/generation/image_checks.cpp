/*
 * Measures pictures an upstream returned and compares their width-to-height ratio with the
 * requested one. The save-time gate decodes the bytes, then passes the stored size to the ratio
 * check, which returns it or throws. The slot check does the same arithmetic but returns a
 * verdict; its JSON form unpacks base64 and calls the byte form. A requested ratio of 0 means
 * there is nothing to compare with, and the functions share no state.
 */
#include "generation/image_checks.hpp"

#include <cmath>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "generation/aspect_ratio.hpp"
#include "media/image.hpp"

namespace morvat::generation {

namespace {

// Decodes every pixel of the first frame; the stored size. Throws media::ImageError.
helpers::SizePair decoded_size(std::string_view bytes) {
  // Must come first: a file with a whole header but damaged pixels throws here, before probe could
  // report a size for it.
  media::verify(bytes);
  const media::ImageHeader header = media::probe(bytes);
  return {header.width, header.height};
}

// The deviation is relative: 1920x1088 against 16:9 is 1.7647 / 1.7778, about 0.007 off. The
// caller must rule out a zero height and a zero ratio.
double ratio_deviation(const helpers::SizePair& size, double requested) {
  const double actual = static_cast<double>(size.width) / static_cast<double>(size.height);
  return std::fabs(actual / requested - 1.0);
}

std::string label_or(std::string_view value, std::string_view fallback) {
  return std::string(text::trim(value.empty() ? fallback : value));
}

}  // namespace

helpers::SizePair validate_generated_image_bytes(std::string_view image_bytes, std::string_view size,
                                                 std::string_view quality, std::string_view provider_name,
                                                 std::string_view model, std::string_view expected_aspect_ratio) {
  helpers::SizePair actual;
  try {
    actual = decoded_size(image_bytes);
  } catch (const media::ImageError& e) {
    // Only ImageError is reworded as a bad upstream file; ImageShortage has no handler of its own
    // here, unlike in the slot check.
    throw Error(502, std::string("上游返回的文件无法识别为有效图片：") + e.what());
  }
  return check_generated_image_ratio(actual, size, quality, provider_name, model, expected_aspect_ratio);
}

helpers::SizePair check_generated_image_ratio(helpers::SizePair actual, std::string_view size, std::string_view quality,
                                              std::string_view provider_name, std::string_view model,
                                              std::string_view expected_aspect_ratio) {
  const helpers::SizePair standard = standard_image_output_size(size, quality);
  const double r = aspect_ratio_value(expected_aspect_ratio, size);
  // The first two tests guard the divisions in ratio_deviation, so their order matters. With 1.5
  // requested, 1000x650 is about 0.026 off and passes, while 1024x1024 is 0.33 off and throws.
  if (r == 0.0 || actual.height == 0 || ratio_deviation(actual, r) <= kAspectRatioTolerance) return actual;
  std::string target = canonical_aspect_ratio(expected_aspect_ratio, size);
  // The standard size serves only this message, naming the target when no canonical ratio text
  // exists; it plays no part in the comparison.
  if (target.empty()) target = helpers::size_text(standard.width, standard.height);
  throw Error(502, label_or(provider_name, "上游供应商") + " / " + label_or(model, "当前模型") +
                       " 返回的图片比例与请求不一致：目标比例 " + target + "，实际 " +
                       helpers::size_text(actual.width, actual.height) + "。为避免构图比例明显失真，结果未保存。");
}

SlotCheck _aspect_ratio_slot_check(const Json& image_data, std::string_view requested, double tolerance) {
  if (value::get_string(image_data, "type") != "b64") return {};
  const Json* v = value::get(image_data, "value");
  if (v == nullptr || !v->is_string()) return {};
  std::optional<std::string> bytes = base64::decode_lenient(v->get_ref<const std::string&>());
  if (!bytes) return {};
  // The view selects the byte overload and points into `bytes`, which stays alive until the call
  // returns.
  return _aspect_ratio_slot_check(std::string_view(*bytes), requested, tolerance);
}

SlotCheck _aspect_ratio_slot_check(std::string_view image_bytes, std::string_view requested, double tolerance) {
  helpers::SizePair actual;
  try {
    actual = decoded_size(image_bytes);
  } catch (const media::ImageError&) {
    return {};
  } catch (const media::ImageShortage&) {
    return {};  // the upstream has answered: a picture the library cannot look at now is not measured
  }
  const double r = aspect_ratio_value(requested, "");
  if (r == 0.0) return {};
  // A height of 0 is counted as 1, so 800x0 gives a ratio of 800 instead of a division by zero;
  // the save-time gate skips its comparison for such a size.
  const double ratio = static_cast<double>(actual.width) / static_cast<double>(std::max<std::int64_t>(1, actual.height));
  const bool ok = std::fabs(ratio / r - 1.0) <= tolerance;
  // The size is returned for a pass and a failure alike, so an empty size tells the caller that no
  // comparison took place.
  return {ok, helpers::size_text(actual.width, actual.height)};
}

std::string image_bytes_dimensions(std::string_view image_bytes) {
  try {
    const media::ImageHeader header = media::probe(image_bytes);
    // A header without a positive width and height is treated like unreadable bytes and gives an
    // empty text.
    if (header.width > 0 && header.height > 0) return helpers::size_text(header.width, header.height);
  } catch (const media::ImageError&) {
  } catch (const media::ImageShortage&) {
    // Not measured now: the size only describes a picture that is kept either way.
  }
  return {};
}

}  // namespace morvat::generation
