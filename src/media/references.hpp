#pragma once
// Media references between their three forms: data URLs, local media URLs and files on disk; and
// what kind of media a reference value is. Plain synchronous functions: they read and encode
// files on the caller's thread.
#include <concepts>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/locations.hpp"
#include "diagnostics/console.hpp"

namespace morvat::media {

namespace fs = std::filesystem;

struct DataUrlBytes {
  std::string bytes;
  std::string media_type;
};

// "data:<type>[;params];base64,<payload>" decoded leniently (characters outside the alphabet
// skipped, bad padding fails); an empty type is "application/octet-stream". nullopt for anything
// else (a data URL without a base64 part too: references are read so). A value that is not a
// text is read by its text form (empty, null and false as "").
std::optional<DataUrlBytes> data_url_to_bytes(std::string_view value);
std::optional<DataUrlBytes> data_url_value_to_bytes(const Json& value);
template <std::same_as<Json> J>
std::optional<DataUrlBytes> data_url_to_bytes(const J& value) {
  return data_url_value_to_bytes(value);
}
// Any data URL the standard allows: base64 as data_url_to_bytes reads it, else the data after the
// header's comma by its percent escapes ("data:image/png,%89PNG..."). nullopt when it has no comma,
// its base64 is none or an escape is broken. For pictures an outside answer carries.
std::optional<DataUrlBytes> decode_data_url(std::string_view value);

struct ImageRefBytes {
  std::string bytes;
  std::string media_type;
  std::optional<std::string> name;
};

// The bytes of a "data:image/" URL (name: the record's "name", or "image.png" for a text) or of
// a stored file a local media URL names (its type by extension, its own name). nullopt for other
// data URLs, remote URLs, empty data, and a path that is no regular file or cannot be read.
std::optional<ImageRefBytes> image_ref_bytes(const Locations& loc, const Json& ref);

// "WxH" from the picture's header alone (no scaling, no orientation); "" when there are no bytes
// or they are no picture.
std::string image_dimensions_from_reference(const Locations& loc, const Json& ref);

// A picture file reduced to fit max_size x max_size (never enlarged), turned into RGB unless it is
// RGB or RGBA, as a PNG (RGBA) or JPEG quality 88 data URL: what vision models are sent. Throws on
// any reading, decoding or encoding failure.
std::string shrunk_image_data_url(const fs::path& path, int max_size);

// A data URL of a file. With a longest-edge limit (not 0) a picture is reduced to fit it, turned
// into RGB unless it is RGB or RGBA, and sent as PNG (RGBA) or JPEG quality 88; a file that is no
// picture falls back to its raw bytes under the type of its extension (console line "reference
// resize failed, fallback to raw: ..."). "" when the path is no regular file or cannot be read.
std::string local_image_file_to_data_url(const fs::path& path, std::optional<int> max_size = std::nullopt,
                                         const diagnostics::LineSink& console = diagnostics::stdout_lines());

// local_image_file_to_data_url of the stored file a record's "url" names; the url unchanged when
// it names none.
std::string reference_to_data_url(const Locations& loc, const Json& ref, std::optional<int> max_size = std::nullopt,
                                  const diagnostics::LineSink& console = diagnostics::stdout_lines());

// Kinds of a reference value (a text): data URLs by their type, local media URLs by the type of
// the stored file's extension, everything else by its extension (the image test takes anything
// that is no known audio or video file; the video test only known video files).
bool is_image_reference_value(const Locations& loc, const Json& value);
bool is_video_reference_value(const Locations& loc, const Json& value);

// The image entries of a reference list, each normalised (normalize_image_reference); plain texts
// are dropped. A non-list gives [].
Json image_references(const Json& refs);

// A URL a remote provider can read: data and http(s) URLs unchanged (trimmed); a stored file
// (local media URL, or the relative "assets/..." forms) or a plain path of an existing file
// inside the media folders or the 3D job folder is inlined as a data URL; anything else comes
// back trimmed. "" for a value that is no text or is blank.
std::string media_reference_to_url(const Locations& loc, const Json& value,
                                   std::optional<int> max_image_size = std::nullopt,
                                   const diagnostics::LineSink& console = diagnostics::stdout_lines());

// For Volcano Engine: "asset://" identifiers and everything but local media URLs unchanged
// (trimmed); a local media URL becomes a data URL of its stored file within `max_size`.
std::string volcengine_media_reference_url(const Locations& loc, const Json& value, int max_size = 1536,
                                           const diagnostics::LineSink& console = diagnostics::stdout_lines());

}  // namespace morvat::media
