#pragma once
// The enhanced attempt's candidate folder (v2_candidate in the job folder) and the promotion of a
// passing candidate into the job's own plan and output folders. Nothing the enhanced attempt makes
// is visible through the job's result links until it is promoted.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "three_d/job_files.hpp"

namespace morvat::three_d {

// What every build must leave, non-empty, in its output folder.
inline constexpr std::array<std::string_view, 3> CORE_OUTPUTS = {"model.blend", "model.glb", "preview.png"};

// A copy of the job's record with `v2_root` = <root>/v2_candidate and plan, scripts, output and
// logs inside it; root and input stay the job's. Creates the four folders (existing ones and their
// files are kept). Throws the file system's error.
ThreeDJobPaths v2_candidate_paths(const ThreeDJobPaths& paths);

// The core outputs present as regular files above 0 bytes in resolve_output_dir(paths), in order.
std::vector<std::string> core_outputs(const ThreeDJobPaths& paths);

// Copies the candidate's outputs (13 names, from its resolved output folder) into the job's output
// folder and its plan files (5 names) into the job's plan folder; absent or empty files are
// skipped, nothing is deleted. The first failed copy throws.
void promote_v2_candidate(const ThreeDJobPaths& paths, const ThreeDJobPaths& candidate);

// Copies a file over `to`, keeping its modification time and permission bits; a link at `to` is
// replaced, not followed. Throws the file system's error.
void copy_file_keeping_times(const fs::path& from, const fs::path& to);

// True for a regular file of more than 0 bytes.
bool non_empty_file(const fs::path& path);

}  // namespace morvat::three_d
