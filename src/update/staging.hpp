#pragma once
// Staging a release: the signed manifest, the source's file listing, and every listed file
// downloaded into a staging folder and checked against the manifest. Nothing outside the staging
// folder is written here.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared_state.hpp"
#include "update/manifest.hpp"
#include "update/sources.hpp"

namespace morvat::update {

namespace fs = std::filesystem;

// Update paths of one staged source, each list sorted by code point without repeats.
struct UpdateFileList {
  std::vector<std::string> root_files;
  std::vector<std::string> static_files;
  std::vector<std::string> files;  // root_files, then static_files
};

struct StagingContext {
  SourceAccess access;
  ReleaseSources sources;
  ReleaseListingCache* tree_cache = nullptr;
  fs::path base_dir;                 // the program folder (targets are checked against it)
  std::vector<std::string> keys;     // raw Ed25519 keys the manifest must be signed with
  std::string current_version;
  bool allow_downgrade = false;
};

// The GitHub tree listing's allowed files ("main" and "VERSION" always among them). Fails on a
// listing that is not an object of entry objects, one marked truncated, or one without a static
// file.
UpdateFileList github_update_file_list(const StagingContext& ctx);
// The ModelScope listing's allowed files, sorted, without repeats.
std::vector<std::string> modelscope_update_file_list(const StagingContext& ctx);

// The allowed files of a staged tree; fails when "main", "VERSION" or every static file is
// missing.
UpdateFileList staged_update_file_list(const fs::path& staging_root);

// Fetches and checks the manifest, lists the source, downloads every listed file into
// `staging_root` and checks the staged tree against the manifest. "modelscope" stages
// ModelScope, anything else GitHub. Throws whatever failed, unchanged.
UpdateFileList stage_update_from_source(const StagingContext& ctx, std::string_view source,
                                        const fs::path& staging_root);

}  // namespace morvat::update
