#pragma once
// What an upload to the APIMart gateway carries (one multipart part "file"), the rule that tells a
// passing transport failure from a lasting one, and the shrinking of inline data-URL images.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "diagnostics/console.hpp"

namespace morvat::media {

// Attempts of one upload to the gateway (the first on the shared connections, then fresh ones).
inline constexpr int kApimartUploadRetryAttempts = 3;
// The gateway's image limit with some margin: an image payload is at most this many bytes.
inline constexpr std::uint64_t kApimartUploadMaxBytes = 9'500'000;

// The one file of an upload: its name, content type and either the bytes or, for local video and
// audio, the file they are streamed from (read again from its start for every attempt).
struct FileTuple {
  std::string filename;
  std::string content;
  std::string content_type;
  std::filesystem::path file = {};
};

// An image that stays over the limit at every quality, or data that cannot be used as given.
struct PayloadValueError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// A local image: up to the limit sent as it is (own name, type by extension); larger, flattened
// on white and encoded as JPEG at 92, 84, 76, 68 ("<stem>.jpg"). Throws PayloadValueError
// "图片超过 10MB，且压缩后仍无法满足 VEO3.1 图片限制", ImageError, std::system_error.
// `max_bytes` is the gateway's limit; only tests pass another.
FileTuple apimart_upload_file_payload(const std::filesystem::path& path,
                                      std::uint64_t max_bytes = kApimartUploadMaxBytes);

// Image bytes: PNG, JPEG or WEBP up to the limit pass as `name_hint` + the type's extension; any
// other is flattened (when transparent) or made RGB and encoded as JPEG on the same ladder
// (`name_hint` + ".jpg"). Throws PayloadValueError "data URL 图片超过 10MB，且压缩后仍无法满足
// APIMart 限制", ImageError.
FileTuple apimart_upload_payload_from_bytes(std::string_view data, std::string_view mime,
                                            std::string_view name_hint = "image",
                                            std::uint64_t max_bytes = kApimartUploadMaxBytes);

// Any local file as it is, streamed from disk: own name, type by extension. The file is opened
// once here, so an unreadable file throws std::system_error now.
FileTuple apimart_upload_raw_file_payload(const std::filesystem::path& path);

// Whether a failed attempt is worth another one on a fresh connection: every transport failure of
// the HTTP client, and any failure whose type name and message, upper-cased, mention SSL, BAD
// RECORD MAC, EOF OCCURRED, DECRYPTION FAILED or WRONG VERSION NUMBER.
bool is_transient_tls_error(const std::exception& error);

// The customary extension of a MIME type (".jpg" for image/jpeg, ".mp3" for audio/mpeg); "" when
// unknown. Parameters after ";" and letter case are ignored.
std::string extension_for_mime(std::string_view mime);

// A "data:image/...;base64," image shrunk to fit max_size x max_size (0: no resizing; Lanczos,
// never enlarged) and encoded again: PNG when it has transparency, else JPEG at `jpeg_quality`.
// Anything else comes back unchanged; a failure writes "data url image compress failed, fallback
// to raw: " + why and gives the input back.
std::string compress_data_url_image(std::string_view value, int max_size = 1536, int jpeg_quality = 88,
                                    const diagnostics::LineSink& console = diagnostics::stdout_lines());

}  // namespace morvat::media
