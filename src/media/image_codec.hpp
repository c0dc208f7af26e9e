#pragma once
// The part of the image facility that needs libvips is a module of its own, morvat-image.so beside
// the executable, loaded with dlopen the first time a picture is decoded, probed or encoded.
// libvips brings some seventy shared libraries; loading and relocating them at every start took
// about half the time to a first reply, and most starts read no picture for a while, some never.
// Everything else of the facility (pixel work, BMP, palettes, WEBP metadata) stays in the program.
// Not for use outside image*.cpp (tests replace the loader: set_codec_loader).
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "media/image.hpp"

namespace morvat::media::detail {

// The module's file, beside the executable, and the name of its one entry point.
inline constexpr std::string_view IMAGE_MODULE_FILE = "morvat-image.so";
inline constexpr const char* IMAGE_MODULE_ENTRY = "morvat_image_module_v1";

// Where a picture is read from: the file of that exact name when `file` is set, else `bytes`.
struct CodecSource {
  std::string_view bytes;
  const char* file = nullptr;
};

enum class CodecFormat { Jpeg, Png, Webp };

// The saver and its options; only the options of `format` are read.
struct CodecSave {
  CodecFormat format = CodecFormat::Png;
  JpegOptions jpeg;
  PngOptions png;
  WebpOptions webp;
};

// Every call returns true, or false with `error` holding the whole message of the ImageError the
// caller throws. None throws: an exception would cross the module's edge.
struct ImageCodec {
  // The first frame as 8-bit pixels, orientation and format name read, nothing applied. `palette`:
  // the file held a palette, which libvips always hands over expanded.
  bool (*decode)(const CodecSource& source, Image& out, bool& palette, std::string& error);
  // Width, height and format from the header alone (media_type is left to the caller).
  bool (*probe)(const CodecSource& source, ImageHeader& out, std::string& error);
  // Every pixel of the first frame decoded and dropped.
  bool (*verify)(const CodecSource& source, std::string& error);
  // The picture (a mode the format holds, at least 1x1) written with nothing but its pixels.
  bool (*save)(const Image& image, const CodecSave& request, std::string& out, std::string& error);
};

// The entry point: starts libvips and returns the codec, or null with `error` set. Never throws.
using ImageModuleEntry = const ImageCodec* (*)(std::string& error);

// `text` with each mention of `file` cut to the file's name, so no reply names a folder of this
// machine. `file` null or empty: `text` as it is.
std::string without_folder(std::string_view text, const char* file);

// Loads the module at `file` and starts libvips. Null, with `error` set, when the file is missing,
// is not the image module, or libvips cannot start. `error` names files by their names alone.
const ImageCodec* load_codec(const std::filesystem::path& file, std::string& error);

// True when a failure's text says the process lacked a thread, a descriptor or memory for the work
// (glib's "Error creating thread", EMFILE, ENOMEM, address space short when mapping a library):
// the same work may succeed later.
bool is_shortage_text(std::string_view error);

// The codec of this process, loaded at the first call. A load is kept once it succeeds; one that
// failed is tried again at the next call, one at a time (callers that waited for a failed load take
// its failure), so a load that met a passing shortage does not leave the pictures broken. Throws
// ImageShortage when the load met a shortage, else ImageError ("image library not available: ...").
const ImageCodec& codec();

// How codec() loads: `loader` instead of the module beside the executable (empty: that module
// again). Forgets the codec loaded so far, so the next call loads. For tests (a load that fails).
using CodecLoader = std::function<const ImageCodec*(std::string& error)>;
void set_codec_loader(CodecLoader loader);

// Runs a codec call and throws its error as an ImageError; as an ImageShortage when libvips found
// no thread, descriptor or memory for it. `file`: the file read, named by its name alone in what is
// thrown (the reason keeps it).
template <typename Call>
void codec_call(Call call, const char* file = nullptr) {
  std::string error;
  if (call(codec(), error)) return;
  if (is_shortage_text(error)) throw ImageShortage(error);
  throw ImageError(without_folder(error, file));
}

}  // namespace morvat::media::detail
