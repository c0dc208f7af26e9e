#pragma once
// Checks of the picture a provider returned, before it is kept: the save-time gate (decodes every
// pixel and holds the picture to the requested ratio within 4%, else HTTP 502 and nothing is
// saved), the per-variant slot check of a batch (never fails; gives a verdict and the size), and
// the header size of the bytes as received. Blocking; any thread.
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "helpers/image_parsing.hpp"

namespace morvat::generation {

inline constexpr double kAspectRatioTolerance = 0.04;

// Decodes all pixels and returns the stored size. Throws Error 502
// "上游返回的文件无法识别为有效图片：<decoder text>" for bytes that do not decode, and 502
// "<provider> / <model> 返回的图片比例与请求不一致：目标比例 <target>，实际 WxH。为避免构图比例明显失真，结果未保存。"
// when |(w/h)/r - 1| > 0.04 for r = aspect_ratio_value(expected_aspect_ratio, size) (no check
// when r is 0). Empty names read "上游供应商" and "当前模型"; names are trimmed.
helpers::SizePair validate_generated_image_bytes(std::string_view image_bytes, std::string_view size = {},
                                                 std::string_view quality = {}, std::string_view provider_name = {},
                                                 std::string_view model = {},
                                                 std::string_view expected_aspect_ratio = {});

// The ratio half of the gate, for a picture whose size is already known (decoded whole or encoded
// by this program): the size itself, or the mismatch Error 502.
helpers::SizePair check_generated_image_ratio(helpers::SizePair actual, std::string_view size = {},
                                              std::string_view quality = {}, std::string_view provider_name = {},
                                              std::string_view model = {},
                                              std::string_view expected_aspect_ratio = {});

struct SlotCheck {
  bool ok = true;
  std::string actual_size;  // "" when the ratio was not tested
  bool operator==(const SlotCheck&) const = default;
};

// The ratio of a base64 image result (type "b64") against an explicit requested ratio only (the
// size never counts). Results of another type, bad base64, pictures that do not decode (or that
// the image library finds no thread, descriptor or memory to decode now) and a missing ratio all
// give {true, ""}.
SlotCheck _aspect_ratio_slot_check(const Json& image_data, std::string_view requested_aspect_ratio,
                                   double tolerance = kAspectRatioTolerance);
SlotCheck _aspect_ratio_slot_check(std::string_view image_bytes, std::string_view requested_aspect_ratio,
                                   double tolerance = kAspectRatioTolerance);

// "WxH" from the header alone, "" when the bytes are no picture or the image library cannot read
// them now (a truncated file whose header is whole still tells its size).
std::string image_bytes_dimensions(std::string_view image_bytes);

}  // namespace morvat::generation
