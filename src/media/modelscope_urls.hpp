#pragma once
// What the ModelScope image tasks are given for a reference picture. Plain synchronous function:
// it reads and encodes the stored file on the caller's thread.
#include <string>
#include <string_view>

#include "core/locations.hpp"
#include "diagnostics/console.hpp"

namespace morvat::media {

// A local media URL ("/output/..." or "/assets/...") as a data URL of the stored picture scaled to
// at most `max_size` pixels on its longer side (the URL unchanged when it names no stored file);
// any other value, a remote URL included, as it is.
std::string modelscope_image_url(const Locations& loc, std::string_view value, int max_size = 1536,
                                 const diagnostics::LineSink& console = diagnostics::stdout_lines());

}  // namespace morvat::media
