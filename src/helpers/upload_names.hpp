#pragma once
// Fingerprints of the image-to-image asset browser and the names of local uploads.
#include <concepts>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "helpers/common.hpp"

namespace morvat::helpers {

// "<source>:<name>", nothing escaped.
std::string img2img_assets_fingerprint(std::string_view source, std::string_view name);

// "<source>:sha256:<64 hex digits of the content>"; the name fingerprint when the file cannot be
// read (missing, a folder, unreadable). Never throws.
std::string img2img_assets_file_fingerprint(std::string_view source, std::string_view name,
                                            const std::filesystem::path& path);

// The kind ("video", "audio" or "image"; nullopt for anything else) of an uploaded file and the
// extension it is stored with. Video is tested before audio and audio before image; a file whose
// own extension does not fit its kind gets one chosen from the media type.
struct UploadKind {
  std::optional<std::string> kind;
  std::string ext;
};
UploadKind local_upload_kind_ext(std::string_view filename, std::string_view content_type);

// The name a stored upload ("up_<12 hex>_<name>") was uploaded with; other names unchanged.
std::string local_upload_display_name(std::string_view filename);

// A folder or file path from the front end as a relative path with "/" below the tree's root,
// "" for the root itself. Throws http::Error 400 "非法路径" for a path that climbs above the root
// or names a drive.
std::string local_upload_rel_path(std::string_view value);
template <std::same_as<Json> J>
std::string local_upload_rel_path(const J& value) {
  return local_upload_rel_path(std::string_view(value_text(value)));
}

// Whether the entry `name` (a files::listable_name) of the tree's folder `folder_rel` ("" for
// the root) gives an id, "<folder_rel>/<name>", that local_upload_rel_path reads back as itself:
// the path rule neither trims it (white space at the id's start or end) nor takes it for a drive
// ("C:…" at the root). A listing gives out no other id: it would act on another file, or none.
bool local_upload_name_reads_back(std::string_view folder_rel, std::string_view name);

// Collapses a relative "/"-separated path: empty and "." segments dropped, "name/.." pairs
// resolved, leading ".." kept. "" when nothing is left.
std::string normalize_relative_path(std::string_view path);

}  // namespace morvat::helpers
