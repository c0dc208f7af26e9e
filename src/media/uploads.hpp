#pragma once
// The reference uploads: POST /api/ai/upload (multipart, kept in the uploads folder, identical
// pictures stored once), POST /api/ai/upload-base64 (one file as base64 text or a data URL) and
// POST /api/upload (each part relayed to the configured ComfyUI servers, nothing kept here).
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/locations.hpp"
#include "diagnostics/console.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace morvat::http {
class Client;
}  // namespace morvat::http

namespace morvat::media {

// The most one stored upload may hold.
inline constexpr std::size_t kMaxUploadBytes = 52428800;

struct UploadKindExt {
  std::string kind;  // "image", "video", "audio" or "file"
  std::string ext;   // with its dot
};

// The kind and stored extension of a multipart upload from its file name's extension and its
// media type (both lower-cased): video, audio, image, document, then anything else.
UploadKindExt classify_ai_upload(std::string_view ext, std::string_view mime);

// The extension of a file name from the front end: from the last dot of its last path component
// ("/" or "\"), lower-cased; "" when there is none or the name only begins with dots.
std::string upload_extension(std::string_view filename);

http::Response upload_ai_reference(http::Request& request, const Locations& loc);

http::Response upload_ai_base64(http::Request& request, const Locations& loc);

struct RelayOptions {
  std::vector<std::string> comfyui_instances;  // "host:port", in order
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds read{5000};
};

http::Response upload_image(http::Request& request, http::Client& client, const RelayOptions& options,
                            const diagnostics::LineSink& console = diagnostics::stdout_lines());

}  // namespace morvat::media
