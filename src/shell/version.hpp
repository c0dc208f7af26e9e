#pragma once
// The application version the console banner shows and the start pages' version tags are built
// from: the first non-empty line of the program folder's VERSION file, trimmed; "1.0.0 RC2"
// when the file is missing, unreadable or has no such line. Read at every call; never empty.
#include <filesystem>
#include <string>

namespace morvat::shell {

std::string current_app_version(const std::filesystem::path& base_dir);

}  // namespace morvat::shell
