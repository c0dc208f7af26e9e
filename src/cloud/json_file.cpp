/*
 * Reads, sets aside and replaces small JSON object files. The reader reports presence apart from
 * content, so a caller can move an unusable file away before writing a new one.
 */
#include "cloud/json_file.hpp"

#include <system_error>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace morvat::cloud {

std::optional<Json> read_json_object(const fs::path& file, bool* present) {
  std::error_code ec;
  // The link itself is examined, so a symbolic link whose target is gone still counts as present.
  const bool exists = fs::exists(fs::symlink_status(file, ec));
  if (present) *present = exists;
  if (!exists) return std::nullopt;
  const std::optional<std::string> text = files::read(file);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  try {
    Json value = json::parse(*text, {.reject_bom = true});
    if (value.is_object()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// A symbolic link or folder is left alone. Names run from the plain stamp through "-2" to "-99";
// when all are taken, the file stays where it is.
void keep_corrupt_copy(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return;
  const std::string stem = file.filename().string() + ".corrupt-" + timeutil::local_stamp("%Y%m%d-%H%M%S");
  for (int attempt = 1; attempt < 100; ++attempt) {
    const fs::path target =
        file.parent_path() / (attempt == 1 ? stem : stem + "-" + std::to_string(attempt));
    // A rename can replace an existing target, which would destroy an earlier copy from the same
    // second.
    if (fs::exists(fs::symlink_status(target, ec))) continue;
    fs::rename(file, target, ec);
    return;
  }
}

void write_private_json(const fs::path& file, const Json& value) {
  // The text is built first, so a failure there leaves the disk untouched.
  const std::string text = json::dump_compact(value);
  fs::create_directories(file.parent_path());
  files::write_atomic(file, text, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace morvat::cloud
