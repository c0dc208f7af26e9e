#pragma once
// Environments for child programs built from nothing: only what the child needs, so no key,
// token or display of this process reaches a program that runs model-written code.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace morvat::platform {

struct MinimalEnvironment {
  std::string path;                    // the search path (PATH) the child gets
  std::filesystem::path home;          // HOME
  std::filesystem::path temp;          // TMPDIR
  std::vector<std::pair<std::string, std::string>> extra;  // further NAME=value pairs
};

// "NAME=value" entries: PATH, LANG=C.UTF-8, HOME, TMPDIR, then the extras in order. Nothing
// else is inherited. Throws std::invalid_argument for a name or value that holds NUL or a name
// with "=".
std::vector<std::string> minimal_environment(const MinimalEnvironment& spec);

}  // namespace morvat::platform
