#pragma once
// The start-up repair of local uploads stored by older versions under a doubled extension
// ("photo.png.png"): one copy goes, and the file's caption and classification follow it.
#include <filesystem>

#include "diagnostics/console.hpp"

namespace morvat::libraries {

// Walks the whole upload tree (hidden folders too, links to folders not entered) and renames
// every media file whose name ends in a doubled media extension, never over an existing name.
// Prints "修复双重扩展名素材: <n> 个" when it renamed any. A missing root does nothing.
void migrate_double_extension_uploads(const std::filesystem::path& upload_root,
                                      const diagnostics::LineSink& console = diagnostics::stdout_lines());

}  // namespace morvat::libraries
