#pragma once
// A rename that never replaces its destination (the primitive behind files::NewFile::claim), for
// trees changed by several writers without a lock.
#include <filesystem>

namespace morvat::files {

// Renames a file or folder without ever replacing what is at `to` (RENAME_NOREPLACE; for a file
// a hard link and unlink where the file system lacks it). Throws std::system_error, with EEXIST
// when `to` is taken.
void rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace morvat::files
