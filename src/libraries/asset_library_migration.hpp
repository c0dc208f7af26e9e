#pragma once
// The start-up tidy-up of asset libraries of the older layout: every image category gets a folder
// of its own inside assets/library, and item files that still lie directly in the library folder
// move into their category's folder.
#include <filesystem>
#include <vector>

#include "core/locations.hpp"
#include "diagnostics/console.hpp"

namespace morvat::libraries {

class AssetLibraryStore;

// One store session. First the copies a killed run left pending (`pending`, listed by
// pending_copies before anything else could add there) are put in place or removed against the
// document as loaded (settle_pending_copies; no save needed). Then the folders of image categories
// without one are chosen (unique_asset_category_dir) and saved before any folder is made or file
// moved, so a run cut after that finds its choice, and one whose save fails has made nothing.
// Then folders are created, files moved (never over an existing file), URLs rewritten, one save;
// an item whose file already lies in its category folder while its URL still names the library
// folder (a run cut short) gets its URL rewritten. When that save fails, the files this run moved
// go back and the folders it made go while empty. Changes nothing, and saves nothing, once every
// library is in the current layout (a document in that layout is only read, so the store keeps
// it). Without a store file (a first start) the load writes the default document and its image
// categories get their folders. Failures are console lines; nothing is thrown.
void migrate_asset_library_into_dirs(AssetLibraryStore& store, const Locations& loc,
                                     const diagnostics::LineSink& console = diagnostics::stdout_lines(),
                                     const std::vector<std::filesystem::path>& pending = {});

}  // namespace morvat::libraries
