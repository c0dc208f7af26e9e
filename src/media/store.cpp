/*
 * Maps local media URLs to stored files and back, and writes new media under fresh names.
 * output_path_from_url works on the URL's text alone; output_file_from_url then lets the path
 * through only when it is confined to its root and exists, and the lookup by bare name applies the
 * same confinement. New names are proposed by compact_media_filename_in, while store_new_media
 * leaves claiming one to files::write_new. The folders come from the Locations passed in, and
 * nothing is remembered between calls.
 */
#include "media/store.hpp"

#include <cctype>

#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/value.hpp"
#include "helpers/canvas_values.hpp"
#include "helpers/common.hpp"

namespace morvat::media {

namespace {

// Component by component, without touching the disk.
bool lexically_within(const fs::path& root, const fs::path& target) {
  // Whole components are compared, so "/data/output2/a" is not within "/data/output", though the
  // characters match. Both paths must be normalised beforehand, because a ".." would be compared
  // here like any other name.
  auto r = root.begin();
  auto t = target.begin();
  for (; r != root.end(); ++r, ++t) {
    if (r->empty()) continue;  // a trailing "/" of the root
    if (t == target.end() || *r != *t) return false;
  }
  return true;
}

// Inside `root` as text and with every link resolved.
bool confined(const fs::path& root, const fs::path& target) {
  // Both tests are needed: a link inside the root that leads out passes the first and fails the
  // second. The text test runs first and spares the disk when it fails.
  return lexically_within(root, target) && files::is_within(root, target);
}

// Folds "." and ".." without following links. Root and target must both pass through here before
// lexically_within can compare them.
fs::path absolute_normal(const fs::path& p) { return fs::absolute(p).lexically_normal(); }

std::string clean_label(std::string_view label) {
  std::string out;
  for (char c : label.empty() ? std::string_view("MV") : label) {
    // The cast is required, as isalnum is undefined for negative char values, and the 0x80 bound
    // keeps out letters a locale might add. "cover image-01" becomes "COVERIMA", cut at eight; a
    // label with no ASCII letter or digit becomes "MV".
    if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) {
      out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    if (out.size() == 8) break;
  }
  return out.empty() ? "MV" : out;
}

std::string clean_ext(std::string_view ext) {
  // The default for an empty extension also ensures there is a first character to look at below.
  // "JPG" becomes ".jpg".
  std::string out = text::lower(ext.empty() ? std::string_view(".png") : ext);
  if (out.front() != '.') out.insert(out.begin(), '.');
  return out;
}

}  // namespace

Storage output_storage(const Locations& loc, std::string_view kind) {
  if (kind == "input") return {loc.output_input_dir, "input"};
  return {loc.output_output_dir, "output"};
}

std::string url_path_of(std::string_view rel) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(rel.size());
  for (char c : rel) {
    // "%" has to be encoded too, or decoding would read a literal "%41" in a name as "A". "50%
    // #1.png" is written "50%25 %231.png".
    if (c == '%' || c == '?' || c == '#') {
      out.push_back('%');
      out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
      out.push_back(kHex[static_cast<unsigned char>(c) & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string library_copy_url_for(std::string_view rel) { return "/assets/library/" + text::percent_encode(rel, "/"); }

std::string output_url_for(std::string_view filename, std::string_view kind) {
  return std::string("/assets/") + (kind == "input" ? "input" : "output") + "/" + url_path_of(filename);
}

fs::path output_path_for(const Locations& loc, std::string_view filename, std::string_view kind) {
  return output_storage(loc, kind).folder / std::string(filename);
}

std::string compact_media_label_for_kind(std::string_view kind, std::string_view fallback) {
  const std::string k = text::lower(kind);
  if (k == "video") return "VID";
  if (k == "audio") return "AUD";
  if (k == "text") return "TXT";
  return std::string(fallback);
}

std::string compact_media_filename(const Locations& loc, std::string_view label, std::string_view ext,
                                   std::string_view category) {
  return compact_media_filename_in(output_storage(loc, category).folder, label, ext);
}

std::string compact_media_filename_in(const fs::path& folder, std::string_view label, std::string_view ext) {
  // The time stamp is taken once, so the tries below differ only in their hex digits.
  const std::string head = clean_label(label) + "-" + timeutil::local_stamp("%Y%m%d-%H%M%S") + "-";
  const std::string tail = clean_ext(ext);
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::string name = head + ids::uuid4_hex().substr(0, 4) + tail;
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is missing still counts as a
    // taken name.
    if (!fs::exists(fs::symlink_status(folder / name, ec))) return name;
  }
  // This longer name is returned without a look at the disk.
  return head + ids::uuid4_hex().substr(0, 8) + tail;
}

std::string store_new_media(const Locations& loc, std::string_view data, std::string_view label, std::string_view ext,
                            std::string_view category, std::string_view prefix) {
  // write_new is given a generator and not a finished name, so that it can draw another when one
  // is taken; each call brings new hex digits.
  return files::write_new(output_storage(loc, category).folder,
                          [&] { return std::string(prefix) + compact_media_filename(loc, label, ext, category); }, data);
}

std::optional<fs::path> output_path_from_url(const Locations& loc, std::string_view url) {
  const bool assets = url.starts_with("/assets/");
  if (!assets && !url.starts_with("/output/")) return std::nullopt;
  // The query is cut before decoding, so an encoded "%3F" survives as a "?" in the file name.
  std::string rest = text::percent_decode(url.substr(0, url.find('?')));
  if (rest.find('\0') != std::string::npos) return std::nullopt;
  for (char& c : rest) {
    // Done before the path is normalised, so that a ".." between backslashes is folded like any
    // other.
    if (c == '\\') c = '/';
  }
  // The prefix was matched before decoding and contains no "%", so it is still 8 characters long.
  rest.erase(0, 8);  // "/assets/" and "/output/" are both 8 characters
  const std::size_t start = rest.find_first_not_of('/');
  if (start == std::string::npos) return std::nullopt;
  // Leading slashes must go: joining an absolute path would replace the root instead of extending
  // it. "/assets//a.png" leaves "a.png".
  rest.erase(0, start);
  // Folding ".." can lead out of the root, so a caller that opens the file must check confinement,
  // as output_file_from_url does.
  return absolute_normal(absolute_normal(assets ? loc.assets_dir : loc.output_dir) / rest);
}

std::optional<fs::path> output_file_from_url(const Locations& loc, std::string_view url) {
  const std::optional<fs::path> target = output_path_from_url(loc, url);
  if (!target) return std::nullopt;
  // Built exactly as in output_path_from_url, so that the comparison by text sees both paths in
  // the same form.
  const fs::path root = absolute_normal(url.starts_with("/assets/") ? loc.assets_dir : loc.output_dir);
  if (!confined(root, *target)) return std::nullopt;
  std::error_code ec;
  // A folder passes as well; callers that need a file test for one themselves.
  if (!fs::exists(*target, ec)) return std::nullopt;
  return target;
}

std::optional<fs::path> output_file_from_ref(const Locations& loc, const Json& ref) {
  if (ref.is_object()) return output_file_from_url(loc, value::get_string(ref, "url"));
  if (ref.is_string()) return output_file_from_url(loc, ref.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<fs::path> local_media_file_by_basename(const Locations& loc, std::string_view name) {
  const std::string decoded = text::percent_decode(name);
  // Decoded before the last segment is taken, so "a%2Fb.png" looks for "b.png".
  const std::string base(helpers::last_path_segment(decoded));
  if (base.empty() || base.find('\0') != std::string::npos) return std::nullopt;
  for (const fs::path* folder : {&loc.output_output_dir, &loc.output_input_dir, &loc.asset_library_dir}) {
    const fs::path root = absolute_normal(*folder);
    const fs::path candidate = absolute_normal(root / base);
    std::error_code ec;
    // A name of ".." normalises to the parent folder and fails confinement; "." gives the folder
    // itself, which is no regular file. The first folder that holds the name wins.
    if (confined(root, candidate) && fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::string filename_from_media_url(std::string_view url, std::string_view fallback) {
  // The path is split off before decoding, so an encoded "?" or "#" stays part of the name.
  const std::string path = text::percent_decode(helpers::split_url(url).path);
  const std::string name(helpers::last_path_segment(path));
  return helpers::sanitize_export_filename(Json(name.empty() ? std::string(fallback) : name), fallback);
}

}  // namespace morvat::media
