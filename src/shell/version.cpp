/*
 * Scans the VERSION text line by line and returns the first one with content; absent, undecodable
 * or blank text all end at the same fixed string.
 */
#include "shell/version.hpp"

#include "core/files.hpp"
#include "core/text.hpp"

namespace morvat::shell {

std::string current_app_version(const std::filesystem::path& base_dir) {
  if (const auto content = files::try_read(base_dir / "VERSION")) {
    if (text::is_valid_utf8(*content)) {
      for (const std::string& line : text::splitlines(*content)) {
        const std::string_view trimmed = text::trim(line);
        if (!trimmed.empty()) return std::string(trimmed);
      }
    }
  }
  return "1.0.0 RC2";
}

}  // namespace morvat::shell
