#pragma once
// The media tree of a registered shared folder, and a local picture made small enough to show a
// vision chat model.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "diagnostics/console.hpp"

namespace morvat::libraries {

// The node {id, name, path, items, children} of `folder_abs`: folders first, then names in
// lower-case order; hidden entries skipped; sub-folders without media left out; only the
// extensions of SHARED_MEDIA_EXTS listed, at most SHARED_SCAN_MAX_ENTRIES files in one walk
// (depth first). Links to folders are followed, but never out of `folder_abs` (links resolved)
// nor into a folder that is already being walked (a loop). A folder that cannot be listed gives an empty node. Never throws for the file
// system.
Json scan_shared_tree(std::string_view folder_id, const std::filesystem::path& folder_abs,
                      std::string_view rel_prefix = {}, std::string_view display = {});

// A data URL of a picture file for a vision model: shrunk to fit max_size (never enlarged), PNG
// with alpha, else JPEG 88. Any decoding or encoding failure prints "shared caption image resize
// failed: ..." and sends the raw bytes under the type of the extension; max_size 0 sends them
// without a line. Throws std::system_error when the file cannot be read at all, or when the raw
// bytes would be more than 20 MiB.
std::string image_path_to_data_url(const std::filesystem::path& path, int max_size = 1024,
                                   const diagnostics::LineSink& console = diagnostics::stdout_lines());

}  // namespace morvat::libraries
