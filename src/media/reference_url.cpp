/*
 * Inlines a readable local picture by decoding it, turning it upright, shrinking it if needed and
 * encoding it as base64. Text that is already a URL skips all of this, and an exception on the way
 * falls back to the trimmed text.
 */
#include "media/reference_url.hpp"

#include <exception>
#include <filesystem>
#include <system_error>

#include "core/base64.hpp"
#include "core/text.hpp"
#include "media/image.hpp"

namespace morvat::media {

std::string media_reference_to_url(std::string_view value, int max_image_size) {
  const std::string trimmed(text::trim(value));
  if (trimmed.empty()) return "";
  if (text::starts_with(trimmed, "data:") || text::starts_with(trimmed, "http://") ||
      text::starts_with(trimmed, "https://")) {
    return trimmed;
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(trimmed, ec)) return trimmed;
  try {
    Image image = exif_transpose(open(trimmed));
    if (image.width > max_image_size || image.height > max_image_size) {
      image = thumbnail(std::move(image), max_image_size, max_image_size);
    }
    // Mode "P" takes the PNG branch whether or not its palette has transparency.
    const bool alpha = image.mode == "RGBA" || image.mode == "LA" || image.mode == "P";
    if (alpha) return "data:image/png;base64," + base64::encode(encode_png(image));
    // Grey pictures stay grey in the JPEG; a mode such as CMYK becomes RGB first.
    if (image.mode != "RGB" && image.mode != "L") image = convert(std::move(image), "RGB");
    return "data:image/jpeg;base64," + base64::encode(encode_jpeg(image, {.quality = 92}));
  } catch (const std::exception&) {
    return trimmed;
  }
}

}  // namespace morvat::media
