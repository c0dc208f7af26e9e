#pragma once
// The image facility: pictures decoded by libvips into plain 8-bit pixels in memory, and the
// pixel work done on them in plain C++ (orientation, Lanczos resampling, mode conversion), so
// that every number that depends on pixels is deterministic. libvips stays inside the image
// module, loaded on the first picture decoded or encoded (image_codec.hpp).
#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace morvat::media {

// A picture that cannot be decoded (unknown format, truncated or damaged data, too many
// pixels, unreadable file) or an operation that cannot apply to the picture given.
struct ImageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The image facility found no thread, descriptor or memory for the work (a task or descriptor
// limit of the process, address space short at the module's load; libvips encodes on worker
// threads of its own): nothing is wrong with the picture, and the same work may succeed later.
// It is no ImageError, so no handler of undecodable pictures takes it for one: it is the refusal
// of work for want of resources, answered 503 kNoThreadForWork wherever it surfaces. reason() keeps
// the library's words (for a log; they may name files of this machine).
class ImageShortage : public Error {
 public:
  explicit ImageShortage(std::string reason) : Error(503, kNoThreadForWork), reason_(std::move(reason)) {}
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

struct ImageSize {
  int width = 0;
  int height = 0;
  bool operator==(const ImageSize&) const = default;
};

// What the file said beyond its pixels.
struct ImageInfo {
  // A palette picture whose file declares a transparent entry (a PNG tRNS chunk, a GIF
  // transparent index), whether or not a pixel uses it.
  bool transparency = false;
};

// A decoded picture. `mode` names the pixel layout:
//   "L" grey, "LA" grey + alpha, "RGB", "RGBA", "CMYK" (bands in that order),
//   "P" palette: one index per pixel into `palette` (RGBA entries; alpha only matters when
//       info.transparency is set).
// Pixels run row by row from the top, bands interleaved, one byte per band.
struct Image {
  int width = 0;
  int height = 0;
  std::string mode;
  std::vector<std::uint8_t> pixels;
  std::vector<std::array<std::uint8_t, 4>> palette;
  ImageInfo info;
  // The EXIF orientation read from the file (1 to 8; 1 is upright). Only exif_transpose acts
  // on it.
  int orientation = 1;
  // The decoder's name for the file format ("PNG", "JPEG", "WEBP", "GIF", ...); empty for a
  // picture made in memory.
  std::string format;
};

// Bands per pixel of a mode; 0 for a mode this facility does not know.
int band_count(std::string_view mode);

// A blank picture of the given mode and size, every byte `fill`.
Image make_image(std::string_view mode, int width, int height, std::uint8_t fill = 0);

// Empty when the module that reads and writes pictures is beside the executable; else why it is
// not. Only looks: the module is loaded at the first picture.
std::string image_module_missing();

// The largest picture decoded (width x height); larger ones are refused before their pixels are
// read, so a small file cannot claim gigabytes of memory.
inline constexpr std::uint64_t kMaxImagePixels = 178956970;

// Decodes the first frame of a picture in any format libvips reads safely (PNG, JPEG, WEBP,
// GIF, TIFF, ...). Truncated or damaged data fails; the orientation is read but not applied.
// Throws ImageError.
Image decode(std::string_view bytes);
// The same for a file, read by its exact name.
Image open(const std::filesystem::path& path);

// The picture turned upright by its orientation (mirrors and quarter turns); orientation
// becomes 1.
Image exif_transpose(Image image);

enum class Filter { Lanczos, Bicubic, Nearest };

// Resamples to exactly width x height. Lanczos is a separable 3-lobe filter and Bicubic the
// separable cubic convolution (a = -0.5, support 2); both widen their support by the reduction
// factor when shrinking, so every source pixel is heard. Pictures with alpha are resampled
// premultiplied so transparent pixels lend no colour. A palette picture is always resized by
// nearest neighbour (its indices cannot be blended) and keeps its palette. Throws ImageError for
// sizes below 1.
Image resize(const Image& image, int width, int height, Filter filter = Filter::Lanczos);

// The size of a picture shrunk to fit within box_w x box_h, keeping its aspect ratio and never
// enlarging it; each side at least 1. Of the floor and ceiling of the exact side, the one whose
// ratio is closer to the original wins.
ImageSize thumbnail_size(int width, int height, int box_w, int box_h);

// The picture reduced to thumbnail_size with Lanczos (nearest for a palette); unchanged when it
// already fits.
Image thumbnail(Image image, int box_w, int box_h);

// Converts to "RGB" (alpha dropped, palette expanded, grey replicated, CMYK by
// (255-C)(255-K)/255), "RGBA" (opaque where the source has no alpha), "L" (ITU-R 601-2 luma
// (19595 R + 38470 G + 7471 B + 32768) >> 16; alpha dropped) or "LA" (luma and alpha).
// Throws ImageError for any other target.
Image convert(Image image, std::string_view mode);

// ---- Header probe and integrity ----------------------------------------------------------------

struct ImageHeader {
  int width = 0;
  int height = 0;
  std::string format;      // as Image::format: "PNG", "JPEG", "WEBP", "GIF", "BMP", ...
  std::string media_type;  // media_type_for_format(format)
};

// Size and format read from the header alone; no pixel is decoded. Throws ImageError when the
// bytes are no picture this facility reads.
ImageHeader probe(std::string_view bytes);
ImageHeader probe_file(const std::filesystem::path& path);

// "image/png" for "PNG" and so on; "application/octet-stream" for a format without one.
std::string media_type_for_format(std::string_view format);

// Decodes every pixel of the first frame and keeps none of them, so a truncated or damaged file
// fails here. Throws ImageError.
void verify(std::string_view bytes);
void verify_file(const std::filesystem::path& path);

// ---- Encoders ----------------------------------------------------------------------------------
// Nothing but pixels is written: no EXIF, no ICC profile, no text chunks. A mode the format cannot
// hold is refused with ImageError, never silently flattened: JPEG takes "L", "RGB" and "CMYK";
// PNG every mode ("P" written expanded, to RGBA when it declares transparency); WEBP "L", "LA",
// "RGB", "RGBA" and "P" (stored as colour, alpha kept).

// Chroma subsampling of a colour JPEG (grey has none).
enum class JpegSubsampling { k444, k420 };

struct JpegOptions {
  int quality = 75;        // 1 to 100
  bool optimize = false;   // optimised Huffman tables (a second pass)
  bool progressive = false;
  JpegSubsampling subsampling = JpegSubsampling::k420;
};

struct PngOptions {
  // Off: zlib level `level` with the Paeth filter. On: level 9, every filter tried per row.
  bool optimize = false;
  // 0 to 9. Level 1 writes a noisy render about five times faster than 6, some 20 % larger.
  int level = 6;
};

struct WebpOptions {
  int quality = 80;  // 0 to 100, lossy
  int effort = 4;    // 0 (fastest) to 6 (smallest)
};

std::string encode_jpeg(const Image& image, const JpegOptions& options = {});
std::string encode_png(const Image& image, const PngOptions& options = {});
std::string encode_webp(const Image& image, const WebpOptions& options = {});

// Encodes in the named format ("JPEG" or "JPG", "PNG", "WEBP", any case) with that encoder's
// default options.
std::string encode(const Image& image, std::string_view format);
// Decodes bytes of any readable format and encodes them in the named one.
std::string transcode(std::string_view bytes, std::string_view format);

// ---- Compositing -------------------------------------------------------------------------------

using Rgb = std::array<std::uint8_t, 3>;

// An "RGB" picture: the image converted to RGBA and laid over a plane of `background` by its
// alpha (a picture without alpha just loses nothing).
Image flatten(const Image& image, Rgb background);

// The box from (left, top) up to, not including, (right, bottom). Parts of the box outside the
// picture are zero (transparent black). Throws ImageError when right < left or bottom < top.
Image crop(const Image& image, int left, int top, int right, int bottom);

// Copies `source` onto `base` with its top-left corner at (x, y), clipped to `base`. Both must
// have the same mode. With a mask (same size as `source`; "L", or the alpha band of "LA" or
// "RGBA"), every band of each pixel becomes (source*m + base*(255-m))/255, rounded.
void paste(Image& base, const Image& source, int x, int y, const Image* mask = nullptr);

// `source` laid over `base` ("over" of straight alpha, integer maths with exact rounding). Both
// "RGBA", or both "LA", of the same size.
Image alpha_composite(const Image& base, const Image& source);

}  // namespace morvat::media
