#include "libraries/local_assets.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "core/files.hpp"
#include "core/gb18030.hpp"
#include "core/text.hpp"
#include "helpers/canvas_values.hpp"
#include "helpers/common.hpp"
#include "helpers/upload_names.hpp"
#include "http/error.hpp"
#include "libraries/asset_classification.hpp"

namespace morvat::libraries {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxFolderNameChars = 60;
constexpr std::size_t kMaxFileStemChars = 120;

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The last component of a typed name (either separator; a Windows drive prefix dropped).
std::string_view typed_last_component(std::string_view name) {
  name = helpers::last_path_segment(text::trim(name));
  if (name.size() >= 2 && name[1] == ':' && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
    name.remove_prefix(2);
  }
  return name;
}

std::string cleaned_name(std::string_view component, std::size_t max_chars, const char* empty_detail) {
  const std::string sanitized = helpers::sanitize_asset_name(Json(std::string(component)), "");
  const std::string_view stripped = text::trim_chars(sanitized, " ._");
  if (stripped.empty()) throw http::Error(400, empty_detail);
  return text::cp_cut(stripped, max_chars);
}

std::string universal_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string rel_join(std::string_view folder, std::string_view name) {
  return folder.empty() ? std::string(name) : std::string(folder) + "/" + std::string(name);
}

Json build_item(const LocalUploads& tree, const std::string& rel) {
  const fs::path abs = tree.root / rel;
  struct stat st{};
  const bool have_stat = ::stat(abs.c_str(), &st) == 0;
  const auto judged = helpers::local_upload_kind_ext(rel, "");
  const std::string kind = judged.kind.value_or("image");
  const std::size_t slash = rel.rfind('/');

  Json item = Json::object();
  item["id"] = rel;
  item["file"] = rel;
  item["name"] = helpers::local_upload_display_name(rel);
  item["url"] = "/assets/uploads/" + text::percent_encode(rel, "/");
  item["kind"] = kind;
  if (have_stat) {
    item["size"] = static_cast<std::int64_t>(st.st_size);
    item["created_at"] = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  } else {
    item["size"] = 0;
    item["created_at"] = 0;
  }
  item["folder"] = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  if (kind == "image" && have_stat && S_ISREG(st.st_mode)) {
    std::optional<media::ImageSize> size;
    const LocalUploadMemo::Version version{st.st_ino, static_cast<std::int64_t>(st.st_size), mtime_ns(st)};
    if (tree.memo) {
      size = tree.memo->size_of(abs, version);
    } else {
      try {
        const auto header = media::probe_file(abs);
        size = media::ImageSize{header.width, header.height};
      } catch (const std::exception&) {
      }
    }
    if (size) {
      item["natural_w"] = size->width;
      item["natural_h"] = size->height;
      item["width"] = size->width;
      item["height"] = size->height;
    }
  }
  auto [caption, caption_file] = read_local_upload_caption(tree, rel);
  item["caption"] = std::move(caption);
  item["caption_file"] = std::move(caption_file);
  if (auto classification = read_local_upload_classification(tree.root, rel)) {
    item["classification"] = std::move(*classification);
  }
  return item;
}

struct DirEntry {
  std::string name;
  std::string lower;
  bool is_dir = false;
  bool is_link = false;
};

// The entries of a folder (without "." and ".."); nullopt when it cannot be listed. Links to
// folders count as folders.
std::optional<std::vector<DirEntry>> list_folder(const fs::path& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return std::nullopt;
  std::vector<DirEntry> out;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), {}, false, e->d_type == DT_LNK};
    if (e->d_type == DT_DIR) {
      entry.is_dir = true;
    } else if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st{};
      const fs::path full = folder / entry.name;
      if (e->d_type == DT_UNKNOWN && ::lstat(full.c_str(), &st) == 0) entry.is_link = S_ISLNK(st.st_mode);
      entry.is_dir = ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

void sort_by_lower_name(std::vector<DirEntry>& entries) {
  for (DirEntry& e : entries) e.lower = text::lower(e.name);
  std::stable_sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.lower < b.lower; });
}

struct Walker {
  const LocalUploads& tree;
  Json& items;
  std::unordered_set<std::string>* seen;

  // The record of a listed file: the memo's while the file and its sidecars keep their stamps.
  // `present` holds every name in the file's folder, so absent sidecars cost no look-up.
  Json listed_item(const std::string& rel, const std::unordered_set<std::string_view>& present) {
    if (!tree.memo) return build_item(tree, rel);
    const fs::path abs = tree.root / rel;
    std::string key = abs.string();
    auto stamp_if_present = [&present](const fs::path& sidecar) -> std::optional<files::Stamp> {
      if (!present.contains(sidecar.filename().native())) return std::nullopt;
      return files::stamp(sidecar);
    };
    // Taken before the record is built, so a change made meanwhile is seen by the next listing.
    const LocalUploadMemo::ItemStamps stamps{files::stamp(abs), stamp_if_present(local_upload_caption_path(tree, rel)),
                                             stamp_if_present(local_upload_classification_path(tree.root, rel))};
    std::optional<Json> item = tree.memo->item(key, stamps);
    if (!item) {
      item = build_item(tree, rel);
      tree.memo->remember_item(key, stamps, *item);
    }
    seen->insert(std::move(key));
    return std::move(*item);
  }

  // Fills `node` (the folder `rel`, already made) and returns its count.
  std::int64_t walk(Json& node, const std::string& rel, bool enter) {
    std::int64_t count = 0;
    std::optional<std::vector<DirEntry>> listed;
    if (enter) listed = list_folder(rel.empty() ? tree.root : tree.root / rel);
    if (listed) {
      std::vector<DirEntry> folders, files;
      for (DirEntry& e : *listed) {
        if (e.name.starts_with(".")) continue;
        (e.is_dir ? folders : files).push_back(std::move(e));
      }
      sort_by_lower_name(folders);
      sort_by_lower_name(files);
      // A listed file's sidecars share its stem, so they are never hidden names.
      std::unordered_set<std::string_view> present;
      if (tree.memo) {
        present.reserve(files.size());
        for (const DirEntry& e : files) present.insert(e.name);
      }
      for (const DirEntry& f : folders) node["children"].push_back(local_upload_folder_node(rel_join(rel, f.name)));
      for (const DirEntry& f : files) {
        if (!helpers::local_upload_kind_ext(f.name, "").kind) continue;
        const std::string file_rel = rel_join(rel, f.name);
        // A link is listed only when it leads to a place inside the tree.
        if (f.is_link && !files::is_within(tree.root, tree.root / file_rel)) continue;
        Json item = listed_item(file_rel, present);
        items.push_back(item);
        node["items"].push_back(std::move(item));
        ++count;
      }
      std::size_t i = 0;
      for (const DirEntry& f : folders) {
        // Links to folders are listed but never entered.
        count += walk(node["children"][i++], rel_join(rel, f.name), !f.is_link);
      }
    }
    node["count"] = count;
    return count;
  }
};

}  // namespace

std::optional<media::ImageSize> LocalUploadMemo::size_of(const fs::path& path, const Version& version) {
  const std::string key = path.string();
  {
    std::lock_guard lock(mutex_);
    auto it = sizes_.find(key);
    if (it != sizes_.end() && it->second.version == version) return it->second.size;
  }
  std::optional<media::ImageSize> size;
  try {
    const auto header = media::probe_file(path);
    size = media::ImageSize{header.width, header.height};
  } catch (const std::exception&) {
  }
  std::lock_guard lock(mutex_);
  sizes_[key] = SizeEntry{version, size};
  return size;
}

std::optional<Json> LocalUploadMemo::item(const std::string& path, const ItemStamps& stamps) {
  std::lock_guard lock(mutex_);
  auto it = items_.find(path);
  if (it == items_.end() || it->second.stamps != stamps) return std::nullopt;
  return it->second.item;
}

void LocalUploadMemo::remember_item(const std::string& path, const ItemStamps& stamps, const Json& item) {
  std::lock_guard lock(mutex_);
  items_[path] = ItemEntry{stamps, item};
}

void LocalUploadMemo::retain(const std::unordered_set<std::string>& seen) {
  std::lock_guard lock(mutex_);
  std::erase_if(sizes_, [&seen](const auto& entry) { return !seen.contains(entry.first); });
  std::erase_if(items_, [&seen](const auto& entry) { return !seen.contains(entry.first); });
}

LocalPath local_upload_abs(const LocalUploads& tree, std::string_view client_path) {
  std::string rel = helpers::local_upload_rel_path(client_path);
  auto abs = files::resolve_confined(tree.root, rel);
  if (!abs) throw http::Error(400, "非法路径");
  return {std::move(rel), std::move(*abs)};
}

LocalPath local_upload_safe_path(const LocalUploads& tree, std::string_view client_path) {
  LocalPath resolved = local_upload_abs(tree, client_path);
  if (resolved.rel.empty()) throw http::Error(400, "文件名不能为空");
  return resolved;
}

std::string local_upload_safe_folder_name(std::string_view name) {
  return cleaned_name(typed_last_component(name), kMaxFolderNameChars, "文件夹名称不能为空");
}

std::string local_upload_safe_file_stem(std::string_view name) {
  return cleaned_name(local_upload_stem(typed_last_component(name)), kMaxFileStemChars, "文件名称不能为空");
}

fs::path local_upload_caption_path(const LocalUploads& tree, std::string_view rel) {
  return tree.root / (local_upload_stem(rel) + ".txt");
}

std::pair<std::string, std::string> read_local_upload_caption(const LocalUploads& tree, std::string_view rel) {
  const fs::path path = local_upload_caption_path(tree, rel);
  if (!local_upload_sidecar_exists(tree.root, path)) return {};
  auto bytes = files::read(path);
  if (!bytes) return {};
  std::string_view raw = *bytes;
  std::string decoded;
  if (text::is_valid_utf8(raw)) {
    if (raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
    decoded = std::string(raw);
  } else {
    decoded = text::decode_gb18030_lenient(raw);
  }
  return {universal_newlines(decoded), path.filename().string()};
}

Json local_upload_item(const LocalUploads& tree, std::string_view rel) {
  return build_item(tree, helpers::local_upload_rel_path(rel));
}

Json local_upload_folder_node(std::string_view rel, std::string_view root_name) {
  Json node = Json::object();
  node["id"] = rel.empty() ? std::string("__root__") : std::string(rel);
  node["path"] = std::string(rel);
  node["name"] = rel.empty() ? std::string(root_name) : std::string(helpers::last_path_segment(rel));
  node["items"] = Json::array();
  node["children"] = Json::array();
  return node;
}

LocalUploadListing local_upload_tree_and_items(const LocalUploads& tree) {
  LocalUploadListing out{local_upload_folder_node(), Json::array()};
  std::unordered_set<std::string> seen;
  Walker walker{tree, out.items, tree.memo ? &seen : nullptr};
  struct stat st{};
  walker.walk(out.tree, "", ::stat(tree.root.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  if (tree.memo) tree.memo->retain(seen);
  std::stable_sort(out.items.begin(), out.items.end(), [](const Json& a, const Json& b) {
    return a["created_at"].get<double>() > b["created_at"].get<double>();
  });
  return out;
}

Json local_upload_listing_reply(const LocalUploads& tree) {
  LocalUploadListing listing = local_upload_tree_and_items(tree);
  Json reply = Json::object();
  reply["items"] = std::move(listing.items);
  reply["tree"] = std::move(listing.tree);
  return reply;
}

}  // namespace morvat::libraries
