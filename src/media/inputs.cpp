#include "media/inputs.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "helpers/common.hpp"
#include "media/store.hpp"

namespace morvat::media {

namespace fs = std::filesystem;

bool is_dedup_image_ext(std::string_view ext) {
  for (std::string_view known : {".png", ".jpg", ".jpeg", ".webp", ".gif", ".bmp"}) {
    if (ext == known) return true;
  }
  return false;
}

namespace {

struct Listed {
  std::string name;
  std::uint64_t size;
};

// The regular files of a folder with their sizes, in the folder's order (links followed). The
// sizes are remembered per folder, name and inode between calls, so a call lists the folder but
// stats only the files it has not met (a stat per file made a search over 10,000 uploads cost more
// than the upload itself). A file rewritten in place keeps a stale size here: sizes only choose
// which files are hashed, so that costs at most a missed reuse, never a wrong one.
std::optional<std::vector<Listed>> regular_files_with_sizes(const fs::path& folder) {
  struct Known {
    ino_t ino;
    std::uint64_t size;
  };
  static std::mutex mutex;
  static std::unordered_map<std::string, std::unordered_map<std::string, Known>> known_by_folder;

  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return std::nullopt;
  std::lock_guard lock(mutex);
  std::unordered_map<std::string, Known>& known = known_by_folder[folder.string()];
  std::unordered_map<std::string, Known> next;
  next.reserve(known.size() + 16);
  std::vector<Listed> out;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || (e->d_type != DT_REG && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN)) continue;
    std::string key(name);
    std::optional<std::uint64_t> size;
    if (e->d_type == DT_REG) {
      if (auto it = known.find(key); it != known.end() && it->second.ino == e->d_ino) size = it->second.size;
    }
    if (!size) {
      struct ::stat st {};
      if (::fstatat(::dirfd(dir.get()), e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
      size = static_cast<std::uint64_t>(st.st_size);
    }
    if (e->d_type == DT_REG) next.emplace(key, Known{e->d_ino, *size});
    out.push_back({std::move(key), *size});
  }
  known = std::move(next);
  return out;
}

}  // namespace

std::optional<std::string> find_existing_input_by_content(const Locations& loc, std::string_view content,
                                                          std::string_view prefix) {
  const auto listed = regular_files_with_sizes(loc.output_input_dir);
  if (!listed) return std::nullopt;
  std::optional<std::string> content_hash;
  for (const Listed& file : *listed) {
    const std::string& name = file.name;
    // The name is given out as the upload's (its URL): only one that names this file again.
    if (file.size != content.size() || !is_dedup_image_ext(helpers::file_extension(name)) || !files::listable_name(name)) continue;
    if (prefix.empty() ? (name.starts_with("mask_") || name.starts_with("edit_")) : !name.starts_with(prefix)) continue;
    if (!content_hash) content_hash = crypto::sha256_hex(content);
    try {
      if (crypto::sha256_file_hex(loc.output_input_dir / name) == *content_hash) return name;
    } catch (const std::exception&) {
      // A candidate that cannot be read is skipped.
    }
  }
  return std::nullopt;
}

StoredInput save_input_upload_content(const Locations& loc, std::string_view content, std::string_view ext,
                                      std::string_view prefix) {
  const std::string lowered = ext.empty() ? std::string(".png") : text::lower(ext);
  if (is_dedup_image_ext(lowered)) {
    if (auto found = find_existing_input_by_content(loc, content, prefix)) return {*found, true};
  }
  return {store_new_media(loc, content, "REF", lowered, "input", prefix), false};
}

}  // namespace morvat::media
