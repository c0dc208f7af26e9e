#pragma once
// The part of the image facility that needs libvips is a module of its own, morvat-image.so beside
// the executable, loaded with dlopen the first time a picture is decoded, probed or encoded.
// libvips brings some seventy shared libraries; loading and relocating them at every start took
// about half the time to a first reply, and most starts read no picture for a while, some never.
// Everything else of the facility (pixel work, BMP, palettes, WEBP metadata) stays in the program.
// Not for use outside image*.cpp.
#include <filesystem>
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

// Loads the module at `file` and starts libvips. Null, with `error` set, when the file is missing,
// is not the image module, or libvips cannot start.
const ImageCodec* load_codec(const std::filesystem::path& file, std::string& error);

// The codec of this process, the module beside the executable loaded on the first call. Throws ImageError when the
// module is missing or libvips cannot start; every later call then throws the same.
const ImageCodec& codec();

// Runs a codec call and throws its error as an ImageError; as an ImageThreadError when libvips
// could not start a worker thread (glib's "Error creating thread" in its message).
template <typename Call>
void codec_call(Call call) {
  std::string error;
  if (call(codec(), error)) return;
  if (error.find("Error creating thread") != std::string::npos) throw ImageThreadError(error);
  throw ImageError(error);
}

}  // namespace morvat::media::detail
