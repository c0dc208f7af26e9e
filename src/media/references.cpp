/*
 * Turns media references into bytes or data URLs and tells pictures from videos. image_ref_bytes
 * either decodes a picture's data URL or asks the store's output_file_from_url for a file to read.
 * In the other direction media_reference_to_url and volcengine_media_reference_url decide which
 * texts name stored files, reference_to_data_url finds the file, and local_image_file_to_data_url
 * encodes it, by way of shrunk_image_data_url when a size limit is given. No state is kept between
 * calls; a file that cannot be shrunk goes out raw, except on ImageShortage, which reaches the
 * caller.
 */
#include "media/references.hpp"

#include <algorithm>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/common.hpp"
#include "helpers/media_types.hpp"
#include "media/image.hpp"
#include "media/store.hpp"

namespace morvat::media {

namespace {

// The order matters: the video extensions come first, so a count of kVideoExtCount tests videos
// alone and the full size tests audio as well. A new video extension belongs in the first group
// and raises that count.
constexpr std::string_view kMediaExts[] = {".mp4", ".webm", ".mov", ".m4v", ".avi", ".mkv",
                                           ".mp3", ".wav",  ".m4a", ".aac", ".ogg", ".flac"};
constexpr std::size_t kVideoExtCount = 6;  // the first six of kMediaExts

// The value before its first "?", lower-cased, ends in one of the first `count` extensions.
bool ends_with_ext(std::string_view value, std::size_t count) {
  // Without a "?" find gives npos and substr keeps the whole value, so "a/B.MP4" and "a/B.MP4?v=2"
  // both end in ".mp4".
  const std::string cut = text::lower(value.substr(0, value.find('?')));
  return std::any_of(kMediaExts, kMediaExts + count, [&](std::string_view ext) { return cut.ends_with(ext); });
}

// The text of a reference value, or nullopt when it is no text.
std::optional<std::string> text_of(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get_ref<const std::string&>();
}

std::string data_url(std::string_view media_type, std::string_view bytes) {
  return "data:" + std::string(media_type) + ";base64," + base64::encode(bytes);
}

// Whether a plain path may be inlined: it must lie, links resolved, in a folder of media this
// program keeps.
bool inlinable_path(const Locations& loc, const fs::path& path) {
  const fs::path jobs = loc.data_dir / "3d_jobs";
  return files::is_within(loc.assets_dir, path) || files::is_within(loc.output_dir, path) ||
         files::is_within(jobs, path);
}

}  // namespace

std::optional<DataUrlBytes> data_url_to_bytes(std::string_view value) {
  constexpr std::string_view kMarker = ";base64,";
  if (!value.starts_with("data:")) return std::nullopt;
  const std::size_t marker = value.find(kMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  // "data:" is 5 characters and holds no ";", so marker is at least 5 and the length cannot wrap.
  // For "data:image/png;name=a;base64,AAAA" the header is "image/png;name=a" and the type
  // "image/png"; the other parameters are dropped.
  std::string_view header = value.substr(5, marker - 5);
  std::string media_type(header.substr(0, header.find(';')));
  if (media_type.empty()) media_type = "application/octet-stream";
  auto bytes = base64::decode_lenient(value.substr(marker + kMarker.size()));
  if (!bytes) return std::nullopt;
  return DataUrlBytes{std::move(*bytes), std::move(media_type)};
}

std::optional<DataUrlBytes> decode_data_url(std::string_view value) {
  constexpr std::string_view kBase64 = ";base64";
  if (!value.starts_with("data:")) return std::nullopt;
  // The header ends at the first comma: base64 when it says so, else percent-encoded bytes.
  const std::size_t comma = value.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string_view header = value.substr(5, comma - 5);
  // The size test must come first: for a header shorter than ";base64" the subtraction would wrap
  // and substr would throw.
  if (header.size() >= kBase64.size() && text::iequals_ascii(header.substr(header.size() - kBase64.size()), kBase64)) {
    return data_url_to_bytes(value);
  }
  std::optional<std::string> bytes = text::percent_decode_bytes(value.substr(comma + 1));
  if (!bytes) return std::nullopt;
  std::string media_type(header.substr(0, header.find(';')));
  if (media_type.empty()) media_type = "application/octet-stream";
  return DataUrlBytes{std::move(*bytes), std::move(media_type)};
}

std::optional<DataUrlBytes> data_url_value_to_bytes(const Json& value) {
  if (value.is_string()) return data_url_to_bytes(std::string_view(value.get_ref<const std::string&>()));
  // The temporary string lives until the call returns, and the result owns its bytes, so no view
  // outlives its text.
  return data_url_to_bytes(std::string_view(value::is_empty(value) ? std::string() : value::text_form(value)));
}

std::optional<ImageRefBytes> image_ref_bytes(const Locations& loc, const Json& ref) {
  // A value that is neither record nor text becomes "", which has no local media prefix, so it
  // ends as nullopt at the path lookup below.
  const std::string url = ref.is_object() ? value::get_string(ref, "url") : ref.is_string() ? ref.get<std::string>() : "";
  if (url.starts_with("data:image/")) {
    auto decoded = data_url_to_bytes(std::string_view(url));
    if (!decoded || decoded->bytes.empty()) return std::nullopt;
    // Stays unset for a record whose "name" is missing or null; a name of another type is taken by
    // its text form.
    std::optional<std::string> name;
    if (!ref.is_object()) {
      name = "image.png";
    } else if (const Json* n = value::get(ref, "name"); n && !n->is_null()) {
      name = n->is_string() ? n->get<std::string>() : value::text_form(*n);
    }
    return ImageRefBytes{std::move(decoded->bytes), std::move(decoded->media_type), std::move(name)};
  }
  const auto path = output_file_from_url(loc, url);
  if (!path) return std::nullopt;
  std::error_code ec;
  // output_file_from_url also accepts folders, so the file test is needed here. The error_code
  // form answers false, without throwing, when the file has vanished meanwhile.
  if (!fs::is_regular_file(*path, ec)) return std::nullopt;
  auto bytes = files::read(*path);
  if (!bytes) return std::nullopt;
  return ImageRefBytes{std::move(*bytes), helpers::content_type_for_path(path->string()), path->filename().string()};
}

std::string image_dimensions_from_reference(const Locations& loc, const Json& ref) {
  const auto got = image_ref_bytes(loc, ref);
  if (!got || got->bytes.empty()) return "";
  try {
    // An ImageError means the bytes are no readable picture and becomes ""; any other exception
    // goes on to the caller.
    const ImageHeader header = probe(got->bytes);
    if (header.width > 0 && header.height > 0) return std::to_string(header.width) + "x" + std::to_string(header.height);
  } catch (const ImageError&) {
  }
  return "";
}

std::string shrunk_image_data_url(const fs::path& path, int max_size) {
  Image image = open(path);
  // Only the longer edge counts: with a limit of 1536 a 3000x2000 picture is reduced, while
  // 1536x900 keeps its size.
  if (std::max(image.width, image.height) > max_size) image = thumbnail(std::move(image), max_size, max_size);
  // After this the picture is RGB or RGBA, the two modes the encoders below are given. RGBA is
  // left alone because JPEG has no alpha channel; it leaves as PNG instead.
  if (image.mode != "RGB" && image.mode != "RGBA") image = convert(std::move(image), "RGB");
  if (image.mode == "RGBA") return data_url("image/png", encode_png(image));
  return data_url("image/jpeg", encode_jpeg(image, {.quality = 88}));
}

std::string local_image_file_to_data_url(const fs::path& path, std::optional<int> max_size,
                                         const diagnostics::LineSink& console) {
  std::error_code ec;
  if (path.empty() || !fs::is_regular_file(path, ec)) return "";
  // No value and 0 both mean no limit: the file then goes out byte for byte.
  if (max_size && *max_size != 0) {
    // The order of the handlers matters: ImageShortage is passed on before the general one can
    // turn it into the raw fallback. Other failures are logged and fall through to the raw read
    // below, which is also how a video or audio file gets inlined when a limit is given.
    try {
      return shrunk_image_data_url(path, *max_size);
    } catch (const ImageShortage&) {
      throw;  // no thread, descriptor or memory for it: refused, never sent unshrunk
    } catch (const std::exception& e) {
      console(std::string("reference resize failed, fallback to raw: ") + e.what());
    }
  }
  try {
    return data_url(helpers::content_type_for_path(path.string()), files::read_or_throw(path));
  } catch (const std::exception& e) {
    console(std::string("reference inline failed: ") + e.what());
    return "";
  }
}

std::string reference_to_data_url(const Locations& loc, const Json& ref, std::optional<int> max_size,
                                  const diagnostics::LineSink& console) {
  const std::string url = value::get_string(ref, "url");
  const auto path = output_file_from_url(loc, url);
  // A remote address or a data URL passes through here unchanged, as does a local URL whose file
  // is gone. A file that is found but cannot be read gives "" instead.
  if (!path) return url;
  return local_image_file_to_data_url(*path, max_size, console);
}

bool is_image_reference_value(const Locations& loc, const Json& value) {
  const auto text = text_of(value);
  if (!text || text->empty()) return false;
  if (text->starts_with("data:image/")) return true;
  // Other data URLs must stop here: the extension test at the end would take "data:text/plain,x"
  // for a picture, as it ends in no known media extension.
  if (text->starts_with("data:")) return false;
  if (text->starts_with("/output/") || text->starts_with("/assets/")) {
    const auto path = output_file_from_url(loc, *text);
    // A local URL needs an existing file: "/output/a.png" is no picture reference once the file is
    // deleted.
    return path && helpers::content_type_for_path(path->string()).starts_with("image/");
  }
  // An unknown or absent extension counts as a picture: "photo?id=7" passes, "song.mp3?x=1" does
  // not.
  return !ends_with_ext(*text, std::size(kMediaExts));
}

bool is_video_reference_value(const Locations& loc, const Json& value) {
  const auto text = text_of(value);
  if (!text || text->empty()) return false;
  if (text->starts_with("data:video/")) return true;
  if (text->starts_with("data:")) return false;
  if (text->starts_with("/output/") || text->starts_with("/assets/")) {
    const auto path = output_file_from_url(loc, *text);
    return path && helpers::content_type_for_path(path->string()).starts_with("video/");
  }
  // The default is the reverse of the image test: without a known video extension the answer is
  // false. "song.mp3" therefore fails both tests.
  return ends_with_ext(*text, kVideoExtCount);
}

Json image_references(const Json& refs) {
  Json out = Json::array();
  if (!refs.is_array()) return out;
  for (const Json& ref : refs) {
    // Normalised before the test, so the entry that is judged is the same one that is returned.
    Json normalised = helpers::normalize_image_reference(ref);
    if (helpers::is_image_reference(normalised)) out.push_back(std::move(normalised));
  }
  return out;
}

std::string media_reference_to_url(const Locations& loc, const Json& value, std::optional<int> max_image_size,
                                   const diagnostics::LineSink& console) {
  const auto raw = text_of(value);
  if (!raw) return "";
  const std::string text(text::trim(*raw));
  if (text.empty()) return "";
  if (text.starts_with("data:") || text.starts_with("http://") || text.starts_with("https://")) return text;
  std::error_code ec;
  // The null character is ruled out first because the system would end the path there and look at
  // a different file. A relative text is resolved against the working directory, so it is made
  // absolute before the folder check.
  if (text.find('\0') == std::string::npos && fs::is_regular_file(text, ec) && inlinable_path(loc, fs::absolute(text))) {
    std::string inlined = local_image_file_to_data_url(text, max_image_size, console);
    // An empty result means the file could not be read; the text then gets its second chance as a
    // local media URL.
    if (!inlined.empty()) return inlined;
  }
  std::string candidate = text;
  if (!candidate.starts_with("/")) {
    // Drops every leading dot and slash, so "./assets/a.png" and "../assets/a.png" both become
    // "/assets/a.png". A text of nothing but dots and slashes becomes "/", which names no stored
    // file.
    const std::size_t start = candidate.find_first_not_of("./");
    candidate = "/" + (start == std::string::npos ? std::string() : candidate.substr(start));
  }
  // Tested here although reference_to_data_url looks the file up again: for an unknown file that
  // function would return the rewritten candidate, "/pics/a.png", where the caller is owed its own
  // "pics/a.png".
  if (output_file_from_url(loc, candidate)) {
    return reference_to_data_url(loc, Json{{"url", candidate}}, max_image_size, console);
  }
  return text;
}

std::string volcengine_media_reference_url(const Locations& loc, const Json& value, int max_size,
                                           const diagnostics::LineSink& console) {
  const auto raw = text_of(value);
  if (!raw) return "";
  const std::string text(text::trim(*raw));
  if (text.empty()) return "";
  if (helpers::is_private_asset_url(Json(text))) return text;
  // Narrower than media_reference_to_url: a plain path or "assets/a.png" without the leading slash
  // is not looked up and comes back as text.
  if (text.starts_with("/output/") || text.starts_with("/assets/")) {
    return reference_to_data_url(loc, Json{{"url", text}}, max_size, console);
  }
  return text;
}

}  // namespace morvat::media
