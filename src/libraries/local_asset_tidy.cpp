/*
 * Strips the repeated extension from media file names throughout the upload tree and moves each
 * file's sidecars to the matching new stem. The entry point checks the root and passes one counter
 * down a recursive walk, which renames a folder's own files before entering its subfolders. A
 * folder that cannot be opened or a rename that fails is skipped, so the walk carries on.
 */
#include "libraries/local_asset_tidy.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/files.hpp"
#include "core/rename.hpp"
#include "core/regex.hpp"
#include "core/tables.hpp"
#include "core/text.hpp"
#include "libraries/asset_classification.hpp"

namespace morvat::libraries {

namespace fs = std::filesystem;

namespace {

// The lstat fallback catches a dangling link: stat fails on it, yet its name is taken.
bool exists_here(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 || ::lstat(p.c_str(), &st) == 0;
}

bool renamed(const fs::path& from, const fs::path& to) {
  try {
    files::rename_noreplace(from, to);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void repair_folder(const fs::path& folder, std::int64_t& count) {
  static const Regex doubled(tables::DOUBLE_EXT_PATTERN, Regex::IgnoreCase);
  std::vector<std::string> files_here, folders_here;
  {
    // Names are gathered and the handle closed first, so renames cannot disturb readdir and
    // recursion holds no descriptor per level.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return;
    while (const dirent* e = ::readdir(dir.get())) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st{};
      const fs::path full = folder / name;
      const bool is_dir = ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      struct stat lst{};
      const bool is_link = ::lstat(full.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
      if (is_dir) {
        if (!is_link) folders_here.push_back(name);  // links to folders are not entered
      } else {
        files_here.push_back(name);
      }
    }
  }
  for (const std::string& name : files_here) {
    const auto match = doubled.search(name);
    if (!match) continue;
    const std::string_view ext = match->group(1);
    if (!tables::contains(tables::DOUBLE_EXT_MEDIA, text::ascii_lower(ext))) continue;
    // With ".png" as group 1, "photo.png.png" loses its last 4 of 13 characters and becomes
    // "photo.png".
    const std::string new_name = name.substr(0, name.size() - ext.size());
    const fs::path old_path = folder / name;
    const fs::path new_path = folder / new_name;
    // A failed rename also leaves the sidecars alone, so they still match the old name.
    if (exists_here(new_path) || !renamed(old_path, new_path)) continue;
    ++count;
    // Caption lookup builds its path from the stem, so "photo.png.txt" has to become "photo.txt".
    const std::string old_base = local_upload_stem(name);
    const std::string new_base = local_upload_stem(new_name);
    for (const char* suffix : {".classification.json", ".txt"}) {
      const fs::path from = folder / (old_base + suffix);
      const fs::path to = folder / (new_base + suffix);
      if (exists_here(from) && !exists_here(to)) (void)renamed(from, to);
    }
  }
  for (const std::string& name : folders_here) repair_folder(folder / name, count);
}

}  // namespace

void migrate_double_extension_uploads(const fs::path& upload_root, const diagnostics::LineSink& console) {
  std::error_code ec;
  if (!fs::is_directory(upload_root, ec)) return;
  std::int64_t count = 0;
  repair_folder(upload_root, count);
  if (count > 0) console("修复双重扩展名素材: " + std::to_string(count) + " 个");
}

}  // namespace morvat::libraries
