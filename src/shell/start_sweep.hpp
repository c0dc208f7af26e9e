#pragma once
// What the start sweeps: the temporary files that the program's own writers leave when the
// process is killed in the middle of a write (files::is_program_temporary: write_atomic's
// ".<name>.<12 hex>.tmp", NewFile's ".<16 hex>.part", the canvas archives' ".canvas-<16 hex>.zip"
// and ".part", and the zip library's ".<6 of 0-9 a-z>" after an archive's name while it closes
// one), in every folder those writers work in and nowhere else; and the update's staging folders
// of earlier runs. Files of a user with similar names stay; links are not followed out of the
// folders.
#include <cstddef>
#include <filesystem>
#include <vector>

#include "core/env.hpp"
#include "core/locations.hpp"

namespace morvat::shell {

namespace fs = std::filesystem;

struct SweptFolder {
  fs::path path;
  int depth = 0;  // levels of sub-folders searched as well (0: the folder alone)
};

// The folders the program writes temporaries into, each once, with how deep the program nests
// below it: the user data folder and its stores (the conversations one folder per user down), the
// media folders (the two media roots whole, since a picture is edited or converted where its URL
// names it), the 3D job folders, the program folder's static, workflow and data folders, and the
// application data folder's state folders.
std::vector<SweptFolder> start_sweep_folders(const Locations& loc, const Environment& env,
                                             const PackagingFlags& packaging);

// Removes the leftovers in those folders, and every entry of the update's staging folder
// (locations::update_staging_dir, which itself stays): each is an attempt's folder that a killed
// run left, since one lives only while its update runs and none runs at the start. A staging
// folder that is itself a link is left alone, and so is where it leads. Returns how
// many went (a staging entry counts once). A folder that the walk of another one lists already
// (a named media folder inside a media root) is not walked again. Call it only when no other
// instance of the program can be writing (after the port check).
std::size_t sweep_start_leftovers(const Locations& loc, const Environment& env, const PackagingFlags& packaging);

}  // namespace morvat::shell
