#pragma once
// The upload history (GET /api/ai/upload-history: the uploaded pictures, newest first, one per
// content; POST /api/ai/upload-history/delete).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/locations.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace morvat::media {

class ContentHashes;

http::Response list_ai_upload_history(http::Request& request, const Locations& loc, ContentHashes& hashes);

// The route itself carries the same-origin check.
http::Response delete_ai_upload_history(http::Request& request, const Locations& loc);

// The file directly in `folder` that a name from the front end means: its last component ("\"
// read as "/"); nullopt for "", "." and "..". The file need not exist.
std::optional<std::string> last_name_component(std::string_view name);

// Whether `path` is an existing regular file whose resolved location lies directly in `folder`.
bool is_file_directly_in(const std::filesystem::path& folder, const std::filesystem::path& path);

}  // namespace morvat::media
