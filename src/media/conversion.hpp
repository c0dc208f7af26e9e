#pragma once
// Pictures derived from stored files: JPEG copies of results, and the names of preview cache
// entries.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/locations.hpp"
#include "diagnostics/console.hpp"

namespace morvat::media {

// Writes a JPEG copy (optimised Huffman tables; transparency laid over white) of the stored
// picture a local media URL names, beside it as <stem>.jpg, and returns the copy's local URL. An
// existing <stem>.jpg is kept: the copy then gets a new "MV" name. The url itself comes back when
// it names no stored file or a JPEG already, or when the conversion fails (console line
// "转换 JPG 失败: <error>").
std::string convert_output_to_jpg(const Locations& loc, std::string_view url, int quality = 88,
                                  const diagnostics::LineSink& console = diagnostics::stdout_lines());

// The WEBP and PNG cache files of a preview of `path` at `width`: SHA-1 of
// "<absolute path>|<mtime ns>|<size>|<width>" + ".webp"/".png" in the preview folder. Creates
// nothing; throws std::filesystem::filesystem_error when the file cannot be inspected.
std::pair<std::filesystem::path, std::filesystem::path> media_preview_cache_paths(const Locations& loc,
                                                                                   const std::filesystem::path& path,
                                                                                   int width);

}  // namespace morvat::media
