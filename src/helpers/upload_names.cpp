/*
 * Derives the strings by which assets and uploads are known: fingerprints, storage extensions,
 * display names and relative paths. Path input from the front end goes through
 * local_upload_rel_path, which unifies the separators and lets normalize_relative_path resolve the
 * dots before it judges the result. local_upload_name_reads_back is the counterpart for listings
 * and must change together with that path rule. Nothing is kept between calls except a compiled
 * pattern.
 */
#include "helpers/upload_names.hpp"

#include <array>
#include <system_error>
#include <vector>

#include "core/crypto.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "helpers/common.hpp"
#include "http/error.hpp"

namespace morvat::helpers {

namespace {

// An exact comparison: the extension must come with its dot and in lower case to match the lists
// used here.
bool in(std::string_view ext, std::initializer_list<std::string_view> set) {
  for (auto e : set) {
    if (ext == e) return true;
  }
  return false;
}

bool has(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// "C:…": a Windows drive, which no path of the tree may name.
bool names_drive(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
}

}  // namespace

std::string img2img_assets_fingerprint(std::string_view source, std::string_view name) {
  std::string out(source);
  out += ':';
  out += name;
  return out;
}

std::string img2img_assets_file_fingerprint(std::string_view source, std::string_view name,
                                            const std::filesystem::path& path) {
  try {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return img2img_assets_fingerprint(source, name);
    // A failure to read the file throws here and ends in the name fingerprint below.
    std::string digest = crypto::sha256_file_hex(path);
    return std::string(source) + ":sha256:" + digest;
  } catch (...) {
    return img2img_assets_fingerprint(source, name);
  }
}

UploadKind local_upload_kind_ext(std::string_view filename, std::string_view content_type) {
  std::string ext = file_extension(filename);
  std::string ct = text::lower(content_type);
  if (in(ext, {".mp4", ".webm", ".mov", ".m4v", ".flv"}) || text::starts_with(ct, "video/")) {
    // Reached with a foreign extension only when the media type decided the kind: "clip.mp3" sent
    // as "video/webm" is stored as ".webm", and ".mp4" is the fallback. An ".mp4" sent as
    // "audio/mp4" stays a video, since this test comes first.
    if (!in(ext, {".mp4", ".webm", ".mov", ".m4v", ".flv"})) {
      ext = has(ct, "webm") ? ".webm" : has(ct, "quicktime") ? ".mov" : ".mp4";
    }
    return {"video", ext};
  }
  if (in(ext, {".mp3", ".wav", ".ogg", ".m4a", ".aac", ".flac"}) || text::starts_with(ct, "audio/")) {
    if (!in(ext, {".mp3", ".wav", ".ogg", ".m4a", ".aac", ".flac"})) {
      ext = has(ct, "wav") ? ".wav" : has(ct, "ogg") ? ".ogg" : has(ct, "mp4") ? ".m4a" : ".mp3";
    }
    return {"audio", ext};
  }
  if (in(ext, {".jpg", ".jpeg", ".png", ".webp", ".gif"}) || text::starts_with(ct, "image/")) {
    if (!in(ext, {".jpg", ".jpeg", ".png", ".webp", ".gif"})) {
      ext = has(ct, "jpeg") ? ".jpg" : has(ct, "webp") ? ".webp" : has(ct, "gif") ? ".gif" : ".png";
    }
    return {"image", ext};
  }
  return {std::nullopt, ext};
}

std::string local_upload_display_name(std::string_view filename) {
  // Exactly twelve lower-case hex digits are required, and the rest may hold more underscores:
  // "up_0123456789ab_a_b.png" gives "a_b.png".
  static const Regex stored(R"(^up_[0-9a-f]{12}_(.+)$)");
  std::string_view name = last_path_segment(filename);
  if (auto m = stored.search(name)) return std::string(m->group(1));
  return std::string(name);
}

std::string normalize_relative_path(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::string_view rest = path; !rest.empty();) {
    std::size_t cut = rest.find('/');
    std::string_view seg = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (seg.empty() || seg == ".") continue;
    // A ".." removes only a real name before it. "a/./b//../c" becomes "a/c", while "a/../../b"
    // becomes "../b": the second ".." finds nothing left to remove and is kept, which lets the
    // caller see the climb.
    if (seg == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else {
      parts.push_back(seg);
    }
  }
  std::string out;
  for (auto seg : parts) {
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

std::string local_upload_rel_path(std::string_view value) {
  std::string slashed = text::replace_all(value, "\\", "/");
  std::string_view text_value = text::trim(slashed);
  while (!text_value.empty() && text_value.front() == '/') text_value.remove_prefix(1);
  if (text_value.empty()) return {};
  // A drive prefix survives normalisation, so it is refused up front ("C:/x", "C:x").
  std::string norm = normalize_relative_path(text_value);
  // Normalising leaves any remaining ".." at the front, so looking at the start is enough to find
  // a climb; a name such as "..a" is not one.
  if (names_drive(text_value) || norm == ".." || text::starts_with(norm, "../")) throw http::Error(400, "非法路径");
  return norm;
}

bool local_upload_name_reads_back(std::string_view folder_rel, std::string_view name) {
  // The name ends the id whatever the folder is, so trailing white space would always be trimmed
  // away. Its start matters only at the root, where no folder stands before it.
  if (name.empty() || text::rtrim(name).size() != name.size()) return false;
  if (!folder_rel.empty()) return true;
  return !names_drive(name) && text::ltrim(name).size() == name.size();
}

}  // namespace morvat::helpers
