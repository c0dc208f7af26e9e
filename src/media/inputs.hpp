#pragma once
// The uploads folder as a content-addressed store: an image upload whose bytes equal a file
// already there hands back that file's name instead of storing a second copy. The folder itself
// is the store; each search lists it anew (only the sizes of files met before are remembered).
#include <optional>
#include <string>
#include <string_view>

#include "core/locations.hpp"

namespace morvat::media {

// ".png", ".jpg", ".jpeg", ".webp", ".gif", ".bmp": only these are de-duplicated and searched.
bool is_dedup_image_ext(std::string_view ext);

// The bare name of a file in the uploads folder whose bytes equal `content`: sizes are compared
// first, and the content is hashed at most once, only when some candidate has its size. With a
// prefix only names beginning with it are candidates; without one, "mask_" and "edit_" files are
// never reused. A folder that cannot be listed, or a candidate that cannot be read, is no match.
std::optional<std::string> find_existing_input_by_content(const Locations& loc, std::string_view content,
                                                          std::string_view prefix = {});

struct StoredInput {
  std::string name;
  bool reused = false;
};

// Stores an upload in the uploads folder: an identical image already there is reused (nothing
// written), otherwise a new file prefix + "REF-...<ext>" is written. `ext` is lower-cased, ".png"
// when empty. Throws std::system_error when the new file cannot be written.
StoredInput save_input_upload_content(const Locations& loc, std::string_view content, std::string_view ext,
                                      std::string_view prefix = {});

}  // namespace morvat::media
