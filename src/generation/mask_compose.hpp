#pragma once
// Bringing an edited picture back in line with its request: the editable area of a mask picture,
// the base's pixels put back outside it, the result resized to a target size, and the two mask
// helpers of local workflows (composite a stored output in place) and of providers without mask
// support (a translucent blue overlay of the editable area as a PNG data URL). Blocking; any
// thread. Failures of the optional steps print one console line and leave the input as it was.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/locations.hpp"
#include "diagnostics/console.hpp"
#include "helpers/image_parsing.hpp"
#include "media/image.hpp"

namespace morvat::generation {

// The editable area of a mask picture for a picture of width x height: the mask as RGBA scaled by
// nearest neighbour; 255 where alpha < 128 or R + G + B >= 382, else 0. An "L" image.
media::Image mask_edit_alpha(const media::Image& mask_image, int width, int height);

// The generated picture with the base's pixels (Lanczos-scaled to its size) outside the editable
// area, in the generated picture's size and format: JPEG quality 95 (RGB), WEBP quality 95 (RGBA)
// or PNG. Any failure (the image library short of a thread, descriptor or memory included: the
// upstream's picture is kept unmasked) prints "masked edit composite skipped: <error>" and gives
// `image_bytes` unchanged. Empty base or mask bytes give `image_bytes` unchanged.
std::string composite_masked_edit(std::string_view image_bytes, std::string_view base_bytes,
                                  std::string_view mask_bytes,
                                  const diagnostics::LineSink& console = diagnostics::stdout_lines());

// The same with the picture's size when the bytes were encoded here (so they need no decoding to
// be trusted); no size when the input came back unchanged.
struct CompositedImage {
  std::string bytes;
  std::optional<helpers::SizePair> size;
};
CompositedImage composite_masked_edit_image(std::string_view image_bytes, std::string_view base_bytes,
                                            std::string_view mask_bytes,
                                            const diagnostics::LineSink& console = diagnostics::stdout_lines());

struct RestoredImage {
  std::string bytes;
  std::string postprocess_size;   // "WxH" of the result; "" without a target
  bool resize_applied = false;
  std::string saved_mime;         // "" without a target
  std::string jpeg_quality;       // "0.95", "n/a", "provider-original", or "" without a target
  std::string color_conversion;   // "none", "to-RGB", "to-RGBA"
  // With a target: the size of the returned bytes, which were decoded whole or encoded here.
  std::optional<helpers::SizePair> size;
};

// The picture stretched to exactly `target_size` (Lanczos) and re-encoded in its own format (PNG
// for formats other than PNG, JPEG and WEBP): JPEG quality 95, optimised, progressive (converted
// to RGB unless grey or RGB); WEBP quality 95, effort 6 (converted to RGBA unless grey, RGB or
// RGBA); PNG optimised. A picture already of that size is returned as it is. Without a usable
// target the bytes are not looked at. Throws media::ImageError for bytes that do not decode.
RestoredImage restore_image_dimensions(std::string image_bytes, std::string_view target_size);
// The same for a picture the upstream has answered: when the image library finds no thread,
// descriptor or memory for the restoration, it prints "size restoration skipped: <error>" and
// gives the bytes unchanged as without a target (the paid picture is kept at its own size).
RestoredImage restore_image_dimensions_unless_short(std::string image_bytes, std::string_view target_size,
                                                    const diagnostics::LineSink& console = diagnostics::stdout_lines());

// A PNG data URL of the base (as RGBA) with (0, 160, 255) laid over the editable area at alpha
// 120. "" when either is empty; any other failure prints "visual mask reference skipped: <error>"
// and gives "".
std::string visual_mask_overlay_data_url(std::string_view base_bytes, std::string_view mask_bytes,
                                         const diagnostics::LineSink& console = diagnostics::stdout_lines());

// ---- On media references (data URLs and local media URLs) -----------------------------------

// composite_masked_edit of the bytes the two references name. Unchanged when `image_bytes` is
// empty, either reference is not a record, or either names no bytes (a folder or a vanished file
// included).
std::string masked_edit_composite(const Locations& loc, std::string_view image_bytes, const Json& base_ref,
                                  const Json& mask_ref,
                                  const diagnostics::LineSink& console = diagnostics::stdout_lines());
CompositedImage masked_edit_composite_image(const Locations& loc, std::string image_bytes, const Json& base_ref,
                                            const Json& mask_ref,
                                            const diagnostics::LineSink& console = diagnostics::stdout_lines());

// After a local workflow stored its output: the output file composited with the base outside the
// editable area and rewritten in place (atomically, same name, also when unchanged). Returns
// `output_url` always; nothing happens unless both references are records and the URL names a
// stored file; a file-system failure (a full disk, no descriptor or memory included) prints
// "local workflow mask restore skipped: <error>" and leaves the file as it was.
std::string restore_local_workflow_mask(const Locations& loc, std::string_view output_url, const Json& base_ref,
                                        const Json& mask_ref,
                                        const diagnostics::LineSink& console = diagnostics::stdout_lines());

// visual_mask_overlay_data_url of the bytes the two references name; "" when either is not a
// record or names no bytes.
std::string visual_mask_reference_data_url(const Locations& loc, const Json& base_ref, const Json& mask_ref,
                                           const diagnostics::LineSink& console = diagnostics::stdout_lines());

}  // namespace morvat::generation
