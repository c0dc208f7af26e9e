#pragma once
// The media store: the folders every media file lives in, the local URLs that name them
// ("/assets/..." and "/output/..."), the names new files get, and the way a URL or a bare name from
// the front end is turned back into a file without ever leaving its folder.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/locations.hpp"

namespace morvat::media {

namespace fs = std::filesystem;

struct Storage {
  fs::path folder;
  std::string word;  // "input" or "output"
};

// Exactly "input" selects the uploads folder; every other kind the results folder.
Storage output_storage(const Locations& loc, std::string_view kind = "output");
// How a stored file's name, or a relative path of such names ("/" between them), is written in a
// local media URL: the characters the path rule decodes or cuts ("%", "?", "#") percent-encoded,
// everything else as it is. So a plain name keeps the URL it always had, and every other one
// still names its own file (output_path_from_url gives the name back). Every URL made from a
// stored name is made with this.
std::string url_path_of(std::string_view rel);
// "/assets/library/<rel>" as library copies' URLs have always been written: every byte but ASCII
// letters, digits, "_.-~" and "/" percent-encoded (url_path_of's characters among them).
std::string library_copy_url_for(std::string_view rel);
// "/assets/<word>/<filename>", the name written by url_path_of.
std::string output_url_for(std::string_view filename, std::string_view kind = "output");
fs::path output_path_for(const Locations& loc, std::string_view filename, std::string_view kind = "output");

// "VID" for video, "AUD" for audio, "TXT" for text (the kind lower-cased, not trimmed); else
// `fallback`.
std::string compact_media_label_for_kind(std::string_view kind = "image", std::string_view fallback = "MV");

// A proposed stored name LABEL-YYYYMMDD-HHMMSS-xxxx.ext that names nothing yet in the folder of
// `category` (8 hex digits after 20 taken tries). It only proposes: store_new_media() is what
// claims a name.
std::string compact_media_filename(const Locations& loc, std::string_view label = "MV", std::string_view ext = ".png",
                                   std::string_view category = "output");

// The same, for any folder (no storage kind).
std::string compact_media_filename_in(const fs::path& folder, std::string_view label, std::string_view ext);

// Writes a new media file into the folder of `category` under prefix + a compact name and returns
// that name. Never replaces a file: a name taken meanwhile gets a fresh one. Throws
// std::system_error.
std::string store_new_media(const Locations& loc, std::string_view data, std::string_view label, std::string_view ext,
                            std::string_view category = "output", std::string_view prefix = {});

// The file or folder a local media URL names ("/assets/..." or "/output/...", query cut,
// percent-decoded, "\" read as "/"), only when it exists inside its root, compared both as text
// and with links resolved. nullopt for anything else.
std::optional<fs::path> output_file_from_url(const Locations& loc, std::string_view url);
// The path such a URL names by its text alone (absolute, lexically normal), before any look at
// the disk: whether it lies inside its root, exists or leads elsewhere through a link is not
// checked. nullopt for a text that names no path there.
std::optional<fs::path> output_path_from_url(const Locations& loc, std::string_view url);
// The same for a reference: a record by its "url", a text as it is, anything else nullopt.
std::optional<fs::path> output_file_from_ref(const Locations& loc, const Json& ref);

// A regular file with that bare name (percent-decoded, last segment) directly in the results,
// uploads or library folder, in that order.
std::optional<fs::path> local_media_file_by_basename(const Locations& loc, std::string_view name);

// A safe file name for saving what the URL names: its path's last segment, percent-decoded and
// cleaned by sanitize_export_filename, else `fallback`.
std::string filename_from_media_url(std::string_view url, std::string_view fallback = "download.bin");

}  // namespace morvat::media
