#include "media/inputs.hpp"

#include <filesystem>

#include "core/crypto.hpp"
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

std::optional<std::string> find_existing_input_by_content(const Locations& loc, std::string_view content,
                                                          std::string_view prefix) {
  std::error_code ec;
  fs::directory_iterator it(loc.output_input_dir, ec);
  if (ec) return std::nullopt;
  std::optional<std::string> content_hash;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const fs::directory_entry& entry = *it;
    std::error_code entry_ec;
    if (!entry.is_regular_file(entry_ec)) continue;
    const std::string name = entry.path().filename().string();
    if (!is_dedup_image_ext(helpers::file_extension(name))) continue;
    if (prefix.empty() ? (name.starts_with("mask_") || name.starts_with("edit_")) : !name.starts_with(prefix)) continue;
    const std::uintmax_t size = entry.file_size(entry_ec);
    if (entry_ec || size != content.size()) continue;
    if (!content_hash) content_hash = crypto::sha256_hex(content);
    try {
      if (crypto::sha256_file_hex(entry.path()) == *content_hash) return name;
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
