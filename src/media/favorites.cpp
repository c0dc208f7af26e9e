#include "media/favorites.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <initializer_list>
#include <memory>
#include <system_error>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/file_stamp.hpp"
#include "core/files.hpp"
#include "core/parallel.hpp"
#include "core/tables.hpp"
#include "core/text.hpp"
#include "helpers/asset_lookups.hpp"
#include "helpers/common.hpp"
#include "helpers/kept_documents.hpp"
#include "helpers/upload_names.hpp"

#include "media/content_hashes.hpp"

namespace morvat::media {

namespace fs = std::filesystem;

Json img2img_assets_favorites_load(const Locations& loc) {
  const fs::path& file = loc.img2img_assets_favorites_file;
  const std::optional<std::string> read = files::read(file);
  if (!read) return Json::array();
  const std::string& content = *read;
  if (!text::is_valid_utf8(content)) throw std::runtime_error("favourites file is not UTF-8: " + file.string());
  Json doc;
  try {
    doc = files::parse_store_text(content);
  } catch (const json::ParseError&) {
    return Json::array();
  }
  Json out = Json::array();
  if (!doc.is_object()) return out;
  auto items = doc.find("items");
  if (items == doc.end() || !items->is_array()) return out;
  for (Json& item : *items) {
    if (item.is_object()) out.push_back(std::move(item));
  }
  return out;
}

void img2img_assets_favorites_save(const Locations& loc, const Json& items) {
  fs::create_directories(loc.data_dir);
  // What the reader passed over as no favourites is kept, not overwritten.
  helpers::keep_unless_list_document(loc.img2img_assets_favorites_file, "items");
  Json doc = Json::object();
  doc["items"] = items;
  files::write_atomic(loc.img2img_assets_favorites_file, json::dump_pretty(doc, 2));
}

namespace {

bool listed_name(std::string_view name) {
  if (name.starts_with(".") || name.starts_with("mask_") || name.starts_with("edit_")) return false;
  // A name a reply cannot carry as it is would be listed as another file's.
  if (!files::listable_name(name)) return false;
  // The extension as fs::path gives it (from the last '.', none for a name that is only one),
  // lower-cased; no table entry is longer than a few letters.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot);
  char lowered[8];
  if (ext.size() > sizeof lowered) return false;
  for (std::size_t i = 0; i < ext.size(); ++i) {
    const char c = ext[i];
    lowered[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return tables::contains(tables::IMG2IMG_ASSETS_MEDIA_EXTS, std::string_view(lowered, ext.size()));
}

// Whether the entry `name` of the open folder is a regular file, links followed (the entry's type
// when it tells; a stat when it is a link or unknown). Gone or dangling is no file; any other
// failure of the test throws.
bool regular_entry(DIR* dir, const dirent& entry, const fs::path& folder) {
  if (entry.d_type == DT_REG) return true;
  if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) return false;
  struct ::stat st {};
  if (::fstatat(::dirfd(dir), entry.d_name, &st, 0) == 0) return S_ISREG(st.st_mode);
  const int error = errno;
  if (error == ENOENT || error == ENOTDIR || error == EOVERFLOW) return false;
  throw fs::filesystem_error("status", folder / entry.d_name, std::error_code(error, std::generic_category()));
}

// The folder's media file names in the listing's order; every name of the folder in `present`
// (sorted). A folder that cannot be listed gives none (`listed` false); a failure of an entry's
// file-type test reaches the caller.
std::vector<std::string> media_names(const fs::path& folder, std::vector<std::string>& present, bool& listed) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  listed = dir != nullptr;
  if (!dir) return names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      listed = errno == 0;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    present.emplace_back(name);
    if (regular_entry(dir.get(), *entry, folder) && listed_name(name)) names.emplace_back(name);
  }
  std::sort(present.begin(), present.end());
  return names;
}

void append_integer(std::string& out, std::int64_t n) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

bool plain_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x80 && c != '"' && c != '\\';
  });
}

// Appends the pieces as one JSON string, as the compact writer does.
void append_string(std::string& out, std::initializer_list<std::string_view> pieces) {
  if (!std::all_of(pieces.begin(), pieces.end(), plain_text)) {
    std::string text;
    for (std::string_view piece : pieces) text.append(piece);
    json::dump_into(out, Json(std::move(text)), json::DumpOptions{.separators = json::Separators::Compact});
    return;
  }
  out.push_back('"');
  for (std::string_view piece : pieces) out.append(piece);
  out.push_back('"');
}

// A listed file's item {name, url, kind, size, created_at, modified_at, source, fingerprint} as
// compact JSON, made in one text (a listing makes one for each of its files, so it makes no
// document of it). `fingerprint` is joined from its pieces.
std::string item_text(std::string_view name, std::string_view url_prefix, std::string_view source, std::int64_t size,
                      std::int64_t created_at, std::initializer_list<std::string_view> fingerprint) {
  const std::string encoded = text::percent_encode(name, "/");
  std::string out;
  std::size_t bytes = 176 + name.size() + url_prefix.size() + encoded.size() + source.size();  // keys, kind, numbers
  for (std::string_view piece : fingerprint) bytes += piece.size();
  out.reserve(bytes);
  out.append("{\"name\":");
  append_string(out, {name});
  out.append(",\"url\":");
  append_string(out, {url_prefix, "/", encoded});
  out.append(",\"kind\":");
  append_string(out, {helpers::asset_library_media_kind(name)});
  out.append(",\"size\":");
  append_integer(out, size);
  out.append(",\"created_at\":");
  append_integer(out, created_at);
  out.append(",\"modified_at\":");
  append_integer(out, created_at);
  out.append(",\"source\":");
  append_string(out, {source});
  out.append(",\"fingerprint\":");
  append_string(out, fingerprint);
  out.push_back('}');
  return out;
}

struct Scanned {
  std::int64_t created_at;
  const std::string* text;
};

// Appends the items to `out` as one list, newest first (stable).
void append_joined(std::string& out, std::vector<Scanned>& items) {
  std::stable_sort(items.begin(), items.end(), [](const Scanned& a, const Scanned& b) { return a.created_at > b.created_at; });
  std::size_t bytes = 2;
  for (const Scanned& s : items) bytes += s.text->size() + 1;
  out.reserve(out.size() + bytes);
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) out.append(i == 0 ? "" : ",").append(*items[i].text);
  out.push_back(']');
}

}  // namespace

void AssetFolderListings::scan(std::string& out, const fs::path& folder, std::string_view url_prefix,
                               std::string_view source, ContentHashes* hashes, Folder* kept) {
  const std::int64_t began = files::now_ns();
  const std::optional<files::Stamp> folder_stamp = files::stamp(folder);
  Folder unkept;
  Folder& state = kept != nullptr ? *kept : unkept;
  if (kept == nullptr || !folder_stamp || kept->stamp != *folder_stamp || !kept->settled) {
    // Listed again: the files of names still there keep what was read of them.
    std::vector<std::string> present;
    bool listed = false;
    std::vector<std::string> names = media_names(folder, present, listed);
    if (hashes != nullptr && listed) {
      hashes->keep_only(folder, [&present](std::string_view name) {
        return std::binary_search(present.begin(), present.end(), name, std::less<>());
      });
    }
    std::unordered_map<std::string_view, std::size_t> before;
    before.reserve(state.names.size());
    for (std::size_t i = 0; i < state.names.size(); ++i) before.emplace(state.names[i], i);
    std::vector<File> files(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (const auto found = before.find(names[i]); found != before.end()) files[i] = std::move(state.files[found->second]);
    }
    state.names = std::move(names);
    state.files = std::move(files);
    state.stamp = folder_stamp.value_or(files::Stamp{});
    state.settled = listed && folder_stamp && files::settled(*folder_stamp, began);
  }
  // Each file is looked at by its name in the folder (one stat, links followed), on the machine's
  // cores: a first listing reads every file.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    state = Folder{};
    out.append("[]");
    return;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{dir};
  const std::string key_base = hashes != nullptr ? ContentHashes::folder_key(folder) : std::string();
  const std::uint64_t folder_dev = folder_stamp ? folder_stamp->dev : ~std::uint64_t{0};
  std::vector<char> present(state.names.size(), 0);
  parallel::for_each_index(state.names.size(), parallel::kFilesPerThread, [&](std::size_t i) {
    const std::string& name = state.names[i];
    File& file = state.files[i];
    struct ::stat st {};
    if (::fstatat(dir, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) {
      file = File{};  // gone or no file now
      return;
    }
    const files::Stamp stamp = files::stamp_of(st);
    present[i] = 1;
    if (file.settled && file.stamp == stamp) return;
    // The folder's file system step was learnt with its stamp; a file linked from another one
    // has its own learnt.
    if (stamp.dev != folder_dev) (void)files::stamp_of(st, folder / name);
    File made;
    made.stamp = stamp;
    made.settled = files::settled(stamp, began);
    // Milliseconds since the epoch, the fraction cut (toward zero).
    made.created_at = stamp.mtime_ns / 1000000;
    if (hashes == nullptr) {
      made.text = item_text(name, url_prefix, source, stamp.size, made.created_at,
                            {helpers::img2img_assets_file_fingerprint(source, name, folder / name)});
    } else {
      char digest[64];
      bool digested = true;
      try {
        hashes->sha256(digest, key_base + name, dir, name.c_str(), stamp, began);
      } catch (const std::exception&) {
        digested = false;
        made.settled = false;  // read again next time: it may become readable without a new stamp
      }
      made.text = digested ? item_text(name, url_prefix, source, stamp.size, made.created_at,
                                       {source, ":sha256:", std::string_view(digest, sizeof digest)})
                           : item_text(name, url_prefix, source, stamp.size, made.created_at,
                                       {helpers::img2img_assets_fingerprint(source, name)});
    }
    file = std::move(made);  // kept only once whole: a failure above leaves it to be made again
  });
  std::vector<Scanned> items;
  items.reserve(state.names.size());
  for (std::size_t i = 0; i < state.names.size(); ++i) {
    if (present[i] != 0) items.push_back({state.files[i].created_at, &state.files[i].text});
  }
  append_joined(out, items);
}

void AssetFolderListings::listing(std::string& out, const fs::path& folder, std::string_view url_prefix,
                                  std::string_view source, ContentHashes& hashes) {
  std::lock_guard guard(mutex_);
  scan(out, folder, url_prefix, source, &hashes, &folders_[folder.string()]);
}

Json img2img_assets_scan_dir(const fs::path& folder, std::string_view url_prefix, std::string_view source,
                             ContentHashes* hashes) {
  std::string out;
  AssetFolderListings::scan(out, folder, url_prefix, source, hashes, nullptr);
  return json::parse(out);
}

std::optional<std::pair<fs::path, std::string>> img2img_assets_dir_for_source(const Locations& loc,
                                                                               std::string_view source) {
  if (source == "input") return std::make_pair(loc.output_input_dir, std::string("/assets/input"));
  if (source == "output") return std::make_pair(loc.output_output_dir, std::string("/assets/output"));
  return std::nullopt;
}

}  // namespace morvat::media
