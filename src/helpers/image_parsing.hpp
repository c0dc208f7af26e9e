#pragma once
// Readings every image path shares: a requested size "WxH", the two model families whose size
// rules differ (gpt-image-2 and Volcano Engine Seedream), and the JSON body of an upstream error.
// Pure functions: they never fail; what they cannot read gives a neutral answer ((0, 0), false, an
// empty object) and the caller decides what that means.
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "helpers/common.hpp"

namespace morvat::helpers {

// A pixel size; (0, 0) when the text is no size. A side of 0 means "no usable size" to callers.
struct SizePair {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const SizePair&) const = default;
  bool usable() const { return width != 0 && height != 0; }
};

// The whole text must be: white space, decimal digits (any script), white space, one of "x", "X",
// "*", white space, decimal digits, white space. Leading zeros are allowed; a side past
// 2147483647 reads as no size, so products of two sides never overflow. Anything else is (0, 0).
SizePair parse_size_pair(std::string_view size);
template <std::same_as<Json> J>
SizePair parse_size_pair(const J& size) {
  return parse_size_pair(std::string_view(value_text(size)));
}

// "W" + "x" + "H" in decimal.
std::string size_text(std::int64_t width, std::int64_t height);

// gpt-image-2 by name: lower-cased and trimmed, then runs of characters outside a-z0-9 read as
// one "-" (normalised) or as nothing (compact); true when normalised is "gpt-image-2", begins
// "gpt-image-2-", ends "-gpt-image-2" or holds "-gpt-image-2-", or compact equals, begins or ends
// with "gptimage2".
bool is_gpt_image_2_model(std::string_view model);
template <std::same_as<Json> J>
bool is_gpt_image_2_model(const J& model) {
  return is_gpt_image_2_model(std::string_view(value_text(model)));
}

// The name (any case) contains "seedream".
bool is_volcengine_seedream_model(std::string_view model);
template <std::same_as<Json> J>
bool is_volcengine_seedream_model(const J& model) {
  return is_volcengine_seedream_model(std::string_view(value_text(model)));
}

// The JSON object an error body holds (white space around it allowed), else a new empty object:
// for an empty body, text that is not JSON, and JSON that is not an object.
Json parse_error_payload_text(std::string_view text);
template <std::same_as<Json> J>
Json parse_error_payload_text(const J& text) {
  return parse_error_payload_text(std::string_view(value_text(text)));
}

}  // namespace morvat::helpers
