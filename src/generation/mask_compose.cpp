#include "generation/mask_compose.hpp"

#include <exception>
#include <optional>
#include <filesystem>
#include <system_error>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "media/references.hpp"
#include "media/store.hpp"
#include "core/text.hpp"
#include "helpers/image_parsing.hpp"

namespace morvat::generation {

namespace {

constexpr media::Rgb kOverlayColour = {0, 160, 255};
constexpr std::uint8_t kOverlayAlpha = 120;

std::string format_of(const media::Image& image) {
  return image.format.empty() ? std::string("PNG") : text::upper(image.format);
}

}  // namespace

media::Image mask_edit_alpha(const media::Image& mask_image, int width, int height) {
  // The rule looks at one pixel at a time, so it is applied at the mask's own size and the grey
  // result is scaled: the same pixels as scaling the mask first, at a fraction of the work.
  const media::Image rgba = media::convert(mask_image, "RGBA");
  media::Image area = media::make_image("L", rgba.width, rgba.height);
  const std::size_t count = area.pixels.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = &rgba.pixels[i * 4];
    const bool editable = p[3] < 128 || p[0] + p[1] + p[2] >= 382;
    area.pixels[i] = editable ? 255 : 0;
  }
  if (area.width == width && area.height == height) return area;
  return media::resize(area, width, height, media::Filter::Nearest);
}

namespace {

// A picture in "RGB" or "RGBA" as it is, any other mode converted to "RGBA".
media::Image colour_bands(media::Image image) {
  if (image.mode == "RGB" || image.mode == "RGBA") return image;
  return media::convert(std::move(image), "RGBA");
}

// Each pixel whole from the generated picture where the area is set, else from the base, written
// with `out_bands` (3 drops alpha, 4 keeps it; a picture without alpha is opaque). One pass, so
// opaque pictures are never widened to four bands first.
media::Image compose(const media::Image& generated, const media::Image& base, const media::Image& area, int out_bands) {
  media::Image out = media::make_image(out_bands == 4 ? "RGBA" : "RGB", generated.width, generated.height);
  const int gb = media::band_count(generated.mode), bb = media::band_count(base.mode);
  const std::uint8_t* g = generated.pixels.data();
  const std::uint8_t* b = base.pixels.data();
  const std::uint8_t* a = area.pixels.data();
  std::uint8_t* d = out.pixels.data();
  for (std::size_t i = 0, n = area.pixels.size(); i < n; ++i, g += gb, b += bb, d += out_bands) {
    const std::uint8_t* src = a[i] != 0 ? g : b;
    const int bands = a[i] != 0 ? gb : bb;
    d[0] = src[0];
    d[1] = src[1];
    d[2] = src[2];
    if (out_bands == 4) d[3] = bands == 4 ? src[3] : 255;
  }
  return out;
}

}  // namespace

CompositedImage composite_masked_edit_image(std::string_view image_bytes, std::string_view base_bytes,
                                            std::string_view mask_bytes, const diagnostics::LineSink& console) {
  if (image_bytes.empty() || base_bytes.empty() || mask_bytes.empty()) return {std::string(image_bytes), std::nullopt};
  try {
    media::Image decoded = media::decode(image_bytes);
    const std::string format = format_of(decoded);
    const media::Image generated = colour_bands(std::move(decoded));
    const int w = generated.width, h = generated.height;
    const media::Image base = media::resize(colour_bands(media::decode(base_bytes)), w, h, media::Filter::Lanczos);
    const media::Image area = mask_edit_alpha(media::decode(mask_bytes), w, h);
    const helpers::SizePair size{w, h};
    if (format == "JPEG" || format == "JPG") {
      return {media::encode_jpeg(compose(generated, base, area, 3), {.quality = 95}), size};
    }
    const media::Image out = compose(generated, base, area, 4);
    if (format == "WEBP") return {media::encode_webp(out, {.quality = 95}), size};
    return {media::encode_png(out), size};
  } catch (const std::exception& e) {
    // A shortage of the image library included: the upstream's picture is kept unmasked.
    console(std::string("masked edit composite skipped: ") + e.what());
    return {std::string(image_bytes), std::nullopt};
  }
}

std::string composite_masked_edit(std::string_view image_bytes, std::string_view base_bytes,
                                  std::string_view mask_bytes, const diagnostics::LineSink& console) {
  return composite_masked_edit_image(image_bytes, base_bytes, mask_bytes, console).bytes;
}

namespace {

RestoredImage unrestored(std::string image_bytes) {
  return {std::move(image_bytes), "", false, "", "", "none", std::nullopt};
}

// The restoration on bytes left as they were when it throws (they are moved out only on return).
RestoredImage restore(std::string& image_bytes, std::string_view target_size) {
  const helpers::SizePair target = helpers::parse_size_pair(target_size);
  if (!target.usable()) return unrestored(std::move(image_bytes));
  media::Image image = media::decode(image_bytes);
  const std::string format = format_of(image);
  std::string mime = media::media_type_for_format(format);
  if (mime == "application/octet-stream") mime = "image/png";
  const std::string target_text = helpers::size_text(target.width, target.height);
  if (image.width == target.width && image.height == target.height) {
    return {std::move(image_bytes), target_text, false, mime, "provider-original", "none", target};
  }
  if (static_cast<std::uint64_t>(target.width) > media::kMaxImagePixels / static_cast<std::uint64_t>(target.height)) {
    throw media::ImageError("target size too large: " + target_text);
  }
  image = media::resize(image, static_cast<int>(target.width), static_cast<int>(target.height), media::Filter::Lanczos);
  const std::string out_format = format == "JPEG" || format == "WEBP" ? format : std::string("PNG");
  RestoredImage result{{}, target_text, true, media::media_type_for_format(out_format), "n/a", "none", target};
  if (out_format == "JPEG") {
    if (image.mode != "L" && image.mode != "RGB") {
      image = media::convert(std::move(image), "RGB");
      result.color_conversion = "to-RGB";
    }
    result.bytes = media::encode_jpeg(image, {.quality = 95, .optimize = true, .progressive = true});
    result.jpeg_quality = "0.95";
  } else if (out_format == "WEBP") {
    if (image.mode != "L" && image.mode != "RGB" && image.mode != "RGBA") {
      image = media::convert(std::move(image), "RGBA");
      result.color_conversion = "to-RGBA";
    }
    result.bytes = media::encode_webp(image, {.quality = 95, .effort = 6});
  } else {
    result.bytes = media::encode_png(image, {.optimize = true});
  }
  if (result.saved_mime.empty()) result.saved_mime = mime;
  return result;
}

}  // namespace

RestoredImage restore_image_dimensions(std::string image_bytes, std::string_view target_size) {
  return restore(image_bytes, target_size);
}

RestoredImage restore_image_dimensions_unless_short(std::string image_bytes, std::string_view target_size,
                                                    const diagnostics::LineSink& console) {
  try {
    return restore(image_bytes, target_size);
  } catch (const media::ImageShortage& e) {
    console(std::string("size restoration skipped: ") + e.what());
    return unrestored(std::move(image_bytes));
  }
}

std::string visual_mask_overlay_data_url(std::string_view base_bytes, std::string_view mask_bytes,
                                         const diagnostics::LineSink& console) {
  if (base_bytes.empty() || mask_bytes.empty()) return {};
  try {
    const media::Image base = media::convert(media::decode(base_bytes), "RGBA");
    const media::Image area = mask_edit_alpha(media::decode(mask_bytes), base.width, base.height);
    media::Image overlay = media::make_image("RGBA", base.width, base.height);
    for (std::size_t i = 0; i < area.pixels.size(); ++i) {
      std::uint8_t* p = &overlay.pixels[i * 4];
      p[0] = kOverlayColour[0];
      p[1] = kOverlayColour[1];
      p[2] = kOverlayColour[2];
      p[3] = area.pixels[i] > 0 ? kOverlayAlpha : 0;
    }
    return "data:image/png;base64," + base64::encode(media::encode_png(media::alpha_composite(base, overlay)));
  } catch (const media::ImageShortage&) {
    throw;  // refused, never sent without the reference it was asked for
  } catch (const std::exception& e) {
    console(std::string("visual mask reference skipped: ") + e.what());
    return {};
  }
}

CompositedImage masked_edit_composite_image(const Locations& loc, std::string image_bytes, const Json& base_ref,
                                            const Json& mask_ref, const diagnostics::LineSink& console) {
  // Bytes that are not composited pass through without a copy (a generated picture may be large).
  if (image_bytes.empty() || !base_ref.is_object() || !mask_ref.is_object()) return {std::move(image_bytes), std::nullopt};
  const auto base = media::image_ref_bytes(loc, base_ref);
  const auto mask = media::image_ref_bytes(loc, mask_ref);
  if (!base || !mask) return {std::move(image_bytes), std::nullopt};
  return composite_masked_edit_image(image_bytes, base->bytes, mask->bytes, console);
}

std::string masked_edit_composite(const Locations& loc, std::string_view image_bytes, const Json& base_ref,
                                  const Json& mask_ref, const diagnostics::LineSink& console) {
  return masked_edit_composite_image(loc, std::string(image_bytes), base_ref, mask_ref, console).bytes;
}

std::string restore_local_workflow_mask(const Locations& loc, std::string_view output_url, const Json& base_ref,
                                        const Json& mask_ref, const diagnostics::LineSink& console) {
  if (!base_ref.is_object() || !mask_ref.is_object()) return std::string(output_url);
  const auto path = media::output_file_from_url(loc, output_url);
  std::error_code ec;
  if (!path || !std::filesystem::is_regular_file(*path, ec)) return std::string(output_url);
  try {
    const std::string stored = files::read_or_throw(*path);
    files::write_atomic(*path, masked_edit_composite(loc, stored, base_ref, mask_ref, console));
  } catch (const std::system_error& e) {
    // No descriptor or memory, a full disk included: the run's output stays as it was stored.
    console(std::string("local workflow mask restore skipped: ") + e.what());
  }
  return std::string(output_url);
}

std::string visual_mask_reference_data_url(const Locations& loc, const Json& base_ref, const Json& mask_ref,
                                           const diagnostics::LineSink& console) {
  if (!base_ref.is_object() || !mask_ref.is_object()) return {};
  const auto base = media::image_ref_bytes(loc, base_ref);
  const auto mask = media::image_ref_bytes(loc, mask_ref);
  if (!base || !mask) return {};
  return visual_mask_overlay_data_url(base->bytes, mask->bytes, console);
}

}  // namespace morvat::generation
