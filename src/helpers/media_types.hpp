#pragma once
// Media types of file names, image references from the front end, local image paths, private
// asset identifiers, URL origins, and whether a decoded image carries transparency.
#include <concepts>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "helpers/common.hpp"
#include "media/image.hpp"

namespace morvat::helpers {

// The Content-Type for a file name (extension of the last segment, any case); unknown, ".bmp",
// ".tif" and names without extension give "application/octet-stream". Nothing is cut from the
// name first ("a.png?x=1" is not a PNG).
std::string content_type_for_path(std::string_view path);

// Whether bytes begin as a video container does: ISO-BMFF (MP4, MOV, M4V: a box of type "ftyp"
// at byte 4), EBML (WebM, Matroska: 1A 45 DF A3) or RIFF AVI ("RIFF", a size, "AVI ").
bool has_video_signature(std::string_view head);

// Whether a reference object (url, name, role, kind, mime) names an image. A bare text never does.
bool is_image_reference(const Json& ref);

// A copy of the reference with "kind" and "mime" filled in where they can be told from the data
// URL or the name; url, role and name stay. A non-object is returned unchanged.
Json normalize_image_reference(const Json& ref);

// The absolute path of a local image file named by a path or a file: URL that the user typed or
// dropped; on this platform an absolute POSIX path. Throws http::Error 400 with "本地图片路径为空",
// "只支持本机图片路径" (a file URL naming another host) or "只支持本机绝对图片路径". Computes only:
// the file is not looked at.
std::string normalize_local_image_path(std::string_view value);
template <std::same_as<Json> J>
std::string normalize_local_image_path(const J& value) {
  return normalize_local_image_path(std::string_view(value_text(value)));
}

// True for a text that, trimmed, begins "asset://" (exact case).
bool is_private_asset_url(const Json& value);

// "scheme://host[:port]" lower-cased for an http(s) URL with a host; "" otherwise.
std::string origin_from_url(std::string_view value);
template <std::same_as<Json> J>
std::string origin_from_url(const J& value) {
  return origin_from_url(std::string_view(value_text(value)));
}

// Whether an image keeps an alpha channel in a preview: "RGBA" and "LA" do; a palette image does
// when its file declared a transparent entry; every other mode does not.
bool image_has_alpha(const media::Image& img);

}  // namespace morvat::helpers
