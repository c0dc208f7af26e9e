/*
 * Prepares the file part of a gateway upload from a path or from bytes in memory, and holds the
 * helpers around it. The two image builders pass small input through and send the rest down one
 * shared ladder of JPEG qualities, failing when its lowest step is still too big. The raw builder
 * reads nothing and hands over the path for streaming. Recompressing a data URL is separate: it
 * knows no byte limit, and apart from an image shortage its failures give the input back.
 */
#include "media/handoff_payloads.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>
#include <utility>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "helpers/media_types.hpp"
#include "http/client.hpp"
#include "media/image.hpp"

namespace morvat::media {

namespace fs = std::filesystem;

namespace {

// JPEG has no transparency, so see-through areas need a background colour before encoding.
constexpr Rgb kWhite = {255, 255, 255};

// JPEG at 92, 84, 76, 68: the first encoding within the limit, or nullopt.
std::optional<std::string> jpeg_within_limit(const Image& rgb, std::uint64_t max_bytes) {
  // The step after 68 would be 60, below the bound of 62, so there are at most four encodings.
  // Each starts from the same pixels, so losses do not add up, and the picture's dimensions stay
  // as they are.
  for (int quality = 92; quality >= 62; quality -= 8) {
    std::string jpeg = encode_jpeg(rgb, {.quality = quality, .optimize = true, .subsampling = JpegSubsampling::k420});
    if (jpeg.size() <= max_bytes) return jpeg;
  }
  return std::nullopt;
}

// typeid on a reference to a polymorphic object gives the thrown type, not std::exception. If
// demangling fails, the raw name is used.
std::string demangled_type_name(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so it must be released with free, not delete.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string out = status == 0 && name ? name.get() : mangled;
  // Only the last part of the name stays: "std::system_error" becomes "system_error". A marker
  // such as "ssl" in a namespace therefore does not count.
  if (const auto colon = out.rfind("::"); colon != std::string::npos) out.erase(0, colon + 2);
  return out;
}

}  // namespace

FileTuple apimart_upload_file_payload(const fs::path& path, std::uint64_t max_bytes) {
  // The size on disk decides before anything is read. With the default limit a file of 9,500,000
  // bytes passes undecoded, and one byte more sends it through the JPEG ladder.
  const std::uintmax_t size = fs::file_size(path);
  if (size <= max_bytes) {
    return {path.filename().string(), files::read_or_throw(path), helpers::content_type_for_path(path.string())};
  }
  // Every large picture is laid on white, transparent or not.
  const Image flat = flatten(convert(open(path), "RGBA"), kWhite);
  auto jpeg = jpeg_within_limit(flat, max_bytes);
  if (!jpeg) throw PayloadValueError("图片超过 10MB，且压缩后仍无法满足 VEO3.1 图片限制");
  // The extension has to follow the new encoding: "photo.png" leaves as "photo.jpg".
  return {path.stem().string() + ".jpg", std::move(*jpeg), "image/jpeg"};
}

FileTuple apimart_upload_payload_from_bytes(std::string_view data, std::string_view mime, std::string_view name_hint,
                                            std::uint64_t max_bytes) {
  // An empty MIME type borrows the PNG extension here, but it does not match the list below, so
  // such bytes are still decoded and encoded again.
  std::string ext = extension_for_mime(mime.empty() ? "image/png" : mime);
  if (ext.empty()) ext = ".png";
  // This comparison ignores letter case but not parameters or aliases: "image/PNG" can pass
  // through, while "image/jpg" or "image/png; x=1" is encoded again whatever its size.
  const std::string lowered = text::ascii_lower(mime);
  if (data.size() <= max_bytes &&
      (lowered == "image/png" || lowered == "image/jpeg" || lowered == "image/webp")) {
    return {std::string(name_hint) + ext, std::string(data), std::string(mime)};
  }
  Image image = decode(data);
  const Image rgb = helpers::image_has_alpha(image) ? flatten(convert(std::move(image), "RGBA"), kWhite)
                                                    : convert(std::move(image), "RGB");
  auto jpeg = jpeg_within_limit(rgb, max_bytes);
  if (!jpeg) throw PayloadValueError("data URL 图片超过 10MB，且压缩后仍无法满足 APIMart 限制");
  return {std::string(name_hint) + ".jpg", std::move(*jpeg), "image/jpeg"};
}

FileTuple apimart_upload_raw_file_payload(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.filename().string());
  ::close(fd);
  // `content` stays empty in this form; `file` names the source to stream from.
  FileTuple out;
  out.filename = path.filename().string();
  out.content_type = helpers::content_type_for_path(path.string());
  out.file = path;
  return out;
}

// For the HTTP client's own errors the transport and kind are looked at first, because they settle
// the matter without depending on wording. The text search is left for the remaining cases.
bool is_transient_tls_error(const std::exception& error) {
  std::string name;
  if (const auto* client = dynamic_cast<const http::ClientError*>(&error)) {
    if (client->transport() != http::ClientError::Transport::None) return true;
    if (client->kind() == http::ClientError::Kind::Refused || client->kind() == http::ClientError::Kind::Timeout) {
      return true;
    }
    name = "ClientError";
  } else {
    name = demangled_type_name(error);
  }
  // The type name is searched along with the message, so a type called SSLError matches whatever
  // its message says. The markers must be written in lower case to match the lowered text.
  const std::string text = text::ascii_lower(name + ": " + error.what());
  for (std::string_view marker : {"ssl", "bad record mac", "eof occurred", "decryption failed", "wrong version number"}) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::string extension_for_mime(std::string_view mime) {
  // Without a ";" find gives npos and substr keeps the whole text. " Image/JPEG ; q=1" becomes
  // "image/jpeg" and yields ".jpg".
  std::string type = text::ascii_lower(text::trim(mime.substr(0, mime.find(';'))));
  // The names are compared exactly with a lowered, trimmed type, so new entries must be in lower
  // case, and the array size must grow with them.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 27> kTable = {{
      {"image/png", ".png"},       {"image/jpeg", ".jpg"},       {"image/jpg", ".jpg"},
      {"image/pjpeg", ".jpg"},     {"image/webp", ".webp"},      {"image/gif", ".gif"},
      {"image/bmp", ".bmp"},       {"image/x-ms-bmp", ".bmp"},   {"image/tiff", ".tiff"},
      {"image/svg+xml", ".svg"},   {"image/avif", ".avif"},      {"image/heic", ".heic"},
      {"image/x-icon", ".ico"},    {"audio/mpeg", ".mp3"},       {"audio/mp3", ".mp3"},
      {"audio/wav", ".wav"},       {"audio/x-wav", ".wav"},      {"audio/wave", ".wav"},
      {"audio/mp4", ".m4a"},       {"audio/x-m4a", ".m4a"},      {"audio/aac", ".aac"},
      {"audio/ogg", ".ogg"},       {"audio/flac", ".flac"},      {"audio/x-flac", ".flac"},
      {"audio/webm", ".weba"},     {"video/mp4", ".mp4"},        {"video/webm", ".webm"},
  }};
  for (const auto& [name, ext] : kTable) {
    if (name == type) return std::string(ext);
  }
  return "";
}

std::string compress_data_url_image(std::string_view value, int max_size, int jpeg_quality,
                                    const diagnostics::LineSink& console) {
  constexpr std::string_view kMarker = ";base64,";
  const auto marker = value.find(kMarker);
  // Remote URLs and other data URLs leave here without being decoded and without a console line.
  if (!value.starts_with("data:image/") || marker == std::string_view::npos) return std::string(value);
  try {
    const auto bytes = base64::decode_lenient(value.substr(marker + kMarker.size()));
    // Thrown only to reach the fallback below, which logs the reason and returns the input.
    if (!bytes) throw std::invalid_argument("Incorrect padding");
    Image image = decode(*bytes);
    // The longer side decides: at a limit of 1536, a 3000 x 2000 picture is shrunk and a 1536 x
    // 1000 one is not.
    if (max_size > 0 && std::max(image.width, image.height) > max_size) {
      image = thumbnail(std::move(image), max_size, max_size);
    }
    std::string encoded;
    std::string_view type;
    // PNG is chosen to keep the transparency that JPEG would lose; `jpeg_quality` has no effect on
    // that branch.
    if (helpers::image_has_alpha(image)) {
      encoded = encode_png(convert(std::move(image), "RGBA"), {.optimize = true});
      type = "image/png";
    } else {
      encoded = encode_jpeg(convert(std::move(image), "RGB"),
                            {.quality = jpeg_quality, .optimize = true, .subsampling = JpegSubsampling::k420});
      type = "image/jpeg";
    }
    // The prefix names the new encoding, not the old one: an opaque WEBP comes back as
    // "data:image/jpeg".
    return "data:" + std::string(type) + ";base64," + base64::encode(encoded);
  } catch (const ImageShortage&) {
    throw;  // no thread, descriptor or memory for it: refused, never sent uncompressed
  } catch (const std::exception& e) {
    console(std::string("data url image compress failed, fallback to raw: ") + e.what());
    return std::string(value);
  }
}

}  // namespace morvat::media
