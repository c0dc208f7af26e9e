#pragma once
// AI classification tags of an image: the instruction sent to the vision model, the lenient
// reading of its reply, the one normalised record the system stores and shows, and the
// classification sidecar ("<stem>.classification.json") beside a local upload.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvat::libraries {

// The fixed instruction, followed by "\n\n用户补充分类要求：\n" and the first 4000 characters of the
// trimmed wish when the wish is not blank.
std::string asset_classification_prompt(std::string_view extra_prompt = {});

// The normalised record of a model reply: code fences removed, the reply parsed as JSON, else the
// span from its first "{" to its last "}" parsed, else an empty record. Throws json::ParseError
// when that span is not JSON.
Json parse_asset_classification_text(std::string_view reply);

// {summary, categories, tags, flat, updated_at} of any value (a non-object counts as {}): keys
// cleaned to dimensions, tags cleaned and de-duplicated, 8 per dimension, 20 free tags, a summary
// of at most 240 characters; `updated_at` is `now_ms`. Never throws.
Json normalize_asset_classification(const Json& raw, std::int64_t now_ms);
Json normalize_asset_classification(const Json& raw);

// "<stem>" of a relative path: the path without the last extension of its last component (a
// component whose only dots lead it has none).
std::string local_upload_stem(std::string_view rel);

// True when a sidecar path beside an already confined media file holds a regular file that may be
// read: its own name may be a link only when the link stays inside the root.
bool local_upload_sidecar_exists(const std::filesystem::path& upload_root, const std::filesystem::path& sidecar);

// The sidecar of the upload `rel` (already resolved below `upload_root`): its stem plus
// ".classification.json".
std::filesystem::path local_upload_classification_path(const std::filesystem::path& upload_root,
                                                       std::string_view rel);

// The normalised record of the upload's sidecar; nullopt when there is none or it cannot be read
// (not a regular file, a byte-order mark, invalid UTF-8 or JSON, a link leading out of the root).
std::optional<Json> read_local_upload_classification(const std::filesystem::path& upload_root,
                                                     std::string_view rel);

// Normalises `classification` (dropping `model` and `provider`) and replaces the sidecar with it:
// two-space JSON, UTF-8 kept, no final line feed, written atomically (a link at the sidecar's
// place is replaced, never followed). The folder is not created. Throws std::system_error.
void write_local_upload_classification(const std::filesystem::path& upload_root, std::string_view rel,
                                       const Json& classification);

}  // namespace morvat::libraries
