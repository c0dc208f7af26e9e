#include "libraries/local_assets.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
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

// Reads what the file `rel` of kind `kind` and its sidecars hold.
LocalUploadContent read_content(const LocalUploads& tree, const std::string& rel, std::string kind) {
  const fs::path abs = tree.root / rel;
  LocalUploadContent content;
  content.kind = std::move(kind);
  struct stat st{};
  content.exists = ::stat(abs.c_str(), &st) == 0;
  if (content.exists) {
    content.size = static_cast<std::int64_t>(st.st_size);
    content.created_at = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  }
  if (content.kind == "image" && content.exists && S_ISREG(st.st_mode)) {
    if (tree.memo) {
      content.pixels = tree.memo->size_of(abs, files::stamp_of(st, abs));
    } else {
      try {
        const auto header = media::probe_file(abs);
        content.pixels = media::ImageSize{header.width, header.height};
      } catch (const media::ImageShortage&) {
        throw;  // no thread, descriptor or memory to look: refused, never listed as no picture
      } catch (const std::exception&) {
      }
    }
  }
  auto [caption, caption_file] = read_local_upload_caption(tree, rel);
  if (!caption_file.empty()) content.caption = std::move(caption);
  content.classification = read_local_upload_classification(tree.root, rel);
  return content;
}

// The LocalUploadItem of the file `rel` holding `content`.
Json item_json(const LocalUploads& tree, const std::string& rel, const LocalUploadContent& content) {
  const std::size_t slash = rel.rfind('/');
  Json item = Json::object();
  item["id"] = rel;
  item["file"] = rel;
  item["name"] = helpers::local_upload_display_name(rel);
  item["url"] = "/assets/uploads/" + text::percent_encode(rel, "/");
  item["kind"] = content.kind;
  if (content.exists) {
    item["size"] = content.size;
    item["created_at"] = content.created_at;
  } else {
    item["size"] = 0;
    item["created_at"] = 0;
  }
  item["folder"] = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  if (content.pixels) {
    item["natural_w"] = content.pixels->width;
    item["natural_h"] = content.pixels->height;
    item["width"] = content.pixels->width;
    item["height"] = content.pixels->height;
  }
  item["caption"] = content.caption.value_or("");
  item["caption_file"] = content.caption ? local_upload_caption_path(tree, rel).filename().string() : std::string();
  if (content.classification) item["classification"] = *content.classification;
  return item;
}

std::string kind_of(std::string_view rel) { return helpers::local_upload_kind_ext(rel, "").kind.value_or("image"); }

Json build_item(const LocalUploads& tree, const std::string& rel) {
  return item_json(tree, rel, read_content(tree, rel, kind_of(rel)));
}

struct DirEntry {
  std::string name;
  std::string lower;
  bool is_dir = false;
  bool is_link = false;
};

// The entries of a folder that a listing gives out (files::listed_entries); nullopt when it
// cannot be listed. Links to folders count as folders.
std::optional<std::vector<DirEntry>> list_folder(const fs::path& folder) {
  std::optional<std::vector<files::ListedEntry>> listed = files::listed_entries(folder);
  if (!listed) return std::nullopt;
  std::vector<DirEntry> out;
  out.reserve(listed->size());
  for (files::ListedEntry& e : *listed) out.push_back({std::move(e.name), {}, e.is_dir, e.is_link});
  return out;
}

void sort_by_lower_name(std::vector<DirEntry>& entries) {
  for (DirEntry& e : entries) e.lower = text::lower(e.name);
  std::stable_sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.lower < b.lower; });
}

// One folder of a listing: its files' records in order, its subfolders, and how many files it
// and its subfolders list.
template <class Record>
struct ListedFolder {
  std::string rel;
  std::vector<Record> items;
  std::vector<ListedFolder> children;
  std::int64_t count = 0;
};

// Lists the folder `node.rel` (entered when `enter`) and everything below it. `read` gives the
// record of a listed file from its relative path, its kind and the names in its folder.
template <class Record, class Read>
std::int64_t walk(const LocalUploads& tree, ListedFolder<Record>& node, bool enter, Read& read) {
  std::int64_t count = 0;
  std::optional<std::vector<DirEntry>> listed;
  if (enter) listed = list_folder(node.rel.empty() ? tree.root : tree.root / node.rel);
  if (listed) {
    std::vector<DirEntry> folders, files;
    for (DirEntry& e : *listed) {
      // Hidden names, and names a client path cannot name again (one that the path rule trims or
      // takes for a drive): the id would act on another file, or on none.
      if (e.name.starts_with(".") || !helpers::local_upload_name_reads_back(node.rel, e.name)) continue;
      (e.is_dir ? folders : files).push_back(std::move(e));
    }
    sort_by_lower_name(folders);
    sort_by_lower_name(files);
    // A listed file's sidecars share its stem, so they are never hidden names.
    std::unordered_set<std::string_view> present;
    present.reserve(files.size());
    for (const DirEntry& e : files) present.insert(e.name);
    for (const DirEntry& f : folders) node.children.emplace_back().rel = rel_join(node.rel, f.name);
    for (const DirEntry& f : files) {
      std::optional<std::string> kind = helpers::local_upload_kind_ext(f.name, "").kind;
      if (!kind) continue;
      std::string file_rel = rel_join(node.rel, f.name);
      // A link is listed only when it leads to a place inside the tree.
      if (f.is_link && !files::is_within(tree.root, tree.root / file_rel)) continue;
      node.items.push_back(read(file_rel, std::move(*kind), present));
      ++count;
    }
    for (std::size_t i = 0; i < folders.size(); ++i) {
      // Links to folders are listed but never entered.
      count += walk(tree, node.children[i], !folders[i].is_link, read);
    }
  }
  node.count = count;
  return count;
}

template <class Record, class Read>
ListedFolder<Record> walk_tree(const LocalUploads& tree, Read& read) {
  ListedFolder<Record> root;
  struct stat st{};
  walk(tree, root, ::stat(tree.root.c_str(), &st) == 0 && S_ISDIR(st.st_mode), read);
  return root;
}

double created_at_of(const Json& item) { return item["created_at"].get<double>(); }
double created_at_of(const std::shared_ptr<const LocalUploadRecord>& record) { return record->created_at; }

// Every record below `folder` in walk order: a folder's files, then its subfolders'.
template <class Record>
void add_in_walk_order(const ListedFolder<Record>& folder, std::vector<const Record*>& out) {
  for (const Record& r : folder.items) out.push_back(&r);
  for (const auto& child : folder.children) add_in_walk_order(child, out);
}

// Every record of the listing, newest first (ties in walk order: a folder's files, then its
// subfolders').
template <class Record>
std::vector<const Record*> newest_first(const ListedFolder<Record>& root) {
  std::vector<const Record*> out;
  add_in_walk_order(root, out);
  std::stable_sort(out.begin(), out.end(),
                   [](const Record* a, const Record* b) { return created_at_of(*a) > created_at_of(*b); });
  return out;
}

// {id, path, name} of a folder node.
Json folder_node_head(std::string_view rel, std::string_view root_name) {
  Json node = Json::object();
  node["id"] = rel.empty() ? std::string("__root__") : std::string(rel);
  node["path"] = std::string(rel);
  node["name"] = rel.empty() ? std::string(root_name) : std::string(helpers::last_path_segment(rel));
  return node;
}

Json folder_json(ListedFolder<Json>& folder) {
  Json node = local_upload_folder_node(folder.rel);
  Json& items = node["items"];
  for (Json& item : folder.items) items.push_back(std::move(item));
  Json& children = node["children"];
  for (auto& child : folder.children) children.push_back(folder_json(child));
  node["count"] = folder.count;
  return node;
}

using RecordRef = std::shared_ptr<const LocalUploadRecord>;

std::size_t records_size(const ListedFolder<RecordRef>& folder) {
  std::size_t size = 0;
  for (const RecordRef& r : folder.items) size += r->text.size() + 1;
  for (const auto& child : folder.children) size += records_size(child) + 128;
  return size;
}

// The object `head` written without its closing brace, ready for more members.
std::string open_object(const Json& head) {
  if (!head.is_object()) throw std::invalid_argument("a reply's head must be a JSON object");
  std::string out = json::dump_compact(head);
  out.pop_back();
  return out;
}

// Writes the node of `folder` as json::dump_compact writes folder_json's.
void append_folder_text(std::string& out, const ListedFolder<RecordRef>& folder) {
  out += open_object(folder_node_head(folder.rel, kLocalUploadRootName));
  out += R"(,"items":[)";
  for (std::size_t i = 0; i < folder.items.size(); ++i) {
    if (i) out += ',';
    out += folder.items[i]->text;
  }
  out += R"(],"children":[)";
  for (std::size_t i = 0; i < folder.children.size(); ++i) {
    if (i) out += ',';
    append_folder_text(out, folder.children[i]);
  }
  out += R"(],"count":)";
  out += json::dump_compact(Json(folder.count));
  out += '}';
}

RecordRef record_of(const Json& item) {
  return std::make_shared<const LocalUploadRecord>(LocalUploadRecord{json::dump_compact(item), created_at_of(item)});
}

// The records of a listing with a memo: kept while a file and its sidecars keep their stamps,
// written anew without reading when only the path changed, read when a stamp changed.
struct RememberedRecords {
  const LocalUploads& tree;
  LocalUploadMemo::SeenItems seen;

  RecordRef operator()(const std::string& rel, std::string kind, const std::unordered_set<std::string_view>& present) {
    auto stamp_if_present = [&present](const fs::path& sidecar) -> std::optional<files::Stamp> {
      if (!present.contains(sidecar.filename().native())) return std::nullopt;
      return files::stamp(sidecar);
    };
    // Taken before anything is read, so a change made meanwhile is seen by the next listing.
    const std::int64_t began = files::now_ns();
    const LocalUploadMemo::ItemStamps stamps{files::stamp(tree.root / rel),
                                             stamp_if_present(local_upload_caption_path(tree, rel)),
                                             stamp_if_present(local_upload_classification_path(tree.root, rel))};
    if (!stamps.file) return record_of(build_item(tree, rel));
    seen.insert(stamps);
    std::shared_ptr<const LocalUploadContent> content;
    if (std::optional<LocalUploadMemo::Item> kept = tree.memo->item(stamps)) {
      if (kept->rel == rel) return kept->record;
      // The extension decides whether the picture's header is read.
      if (kept->content->kind == kind) content = std::move(kept->content);
    }
    if (!content) content = std::make_shared<const LocalUploadContent>(read_content(tree, rel, std::move(kind)));
    RecordRef record = record_of(item_json(tree, rel, *content));
    // Only stamps that are sure to change with the next change stand for what was read.
    auto stands = [began](const std::optional<files::Stamp>& s) { return !s || files::settled(*s, began); };
    if (stands(stamps.file) && stands(stamps.caption) && stands(stamps.classification)) {
      tree.memo->remember_item(stamps, {std::move(content), rel, record});
    }
    return record;
  }
};

}  // namespace

std::size_t LocalUploadMemo::StampHash::operator()(const files::Stamp& stamp) const {
  std::size_t h = std::hash<std::uint64_t>{}(stamp.ino);
  for (const std::uint64_t part : {stamp.dev, static_cast<std::uint64_t>(stamp.size), static_cast<std::uint64_t>(stamp.mtime_ns),
                                   static_cast<std::uint64_t>(stamp.ctime_ns)}) {
    h ^= std::hash<std::uint64_t>{}(part) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

std::size_t LocalUploadMemo::ItemStampsHash::operator()(const ItemStamps& stamps) const {
  std::size_t h = 0;
  for (const auto* stamp : {&stamps.file, &stamps.caption, &stamps.classification}) {
    h ^= (*stamp ? StampHash{}(**stamp) : 0x51ed27ULL) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

std::optional<media::ImageSize> LocalUploadMemo::size_of(const fs::path& path, const files::Stamp& stamp) {
  {
    std::lock_guard lock(mutex_);
    auto it = sizes_.find(stamp);
    if (it != sizes_.end()) return it->second;
  }
  const std::int64_t began = files::now_ns();  // before the header is read
  std::optional<media::ImageSize> size;
  try {
    const auto header = media::probe_file(path);
    size = media::ImageSize{header.width, header.height};
  } catch (const media::ImageShortage&) {
    throw;  // a passing shortage is not remembered as the file's size
  } catch (const std::exception&) {
  }
  if (!files::settled(stamp, began)) return size;  // the stamp cannot tell yet: read again next time
  std::lock_guard lock(mutex_);
  sizes_[stamp] = size;
  return size;
}

std::optional<LocalUploadMemo::Item> LocalUploadMemo::item(const ItemStamps& stamps) {
  std::lock_guard lock(mutex_);
  auto it = items_.find(stamps);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void LocalUploadMemo::remember_item(const ItemStamps& stamps, Item item) {
  std::lock_guard lock(mutex_);
  items_[stamps] = std::move(item);
}

void LocalUploadMemo::retain(const SeenItems& seen) {
  std::unordered_set<files::Stamp, StampHash> seen_files;
  for (const ItemStamps& stamps : seen) {
    if (stamps.file) seen_files.insert(*stamps.file);
  }
  std::lock_guard lock(mutex_);
  std::erase_if(sizes_, [&seen_files](const auto& entry) { return !seen_files.contains(entry.first); });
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
  Json node = folder_node_head(rel, root_name);
  node["items"] = Json::array();
  node["children"] = Json::array();
  return node;
}

Json local_upload_listing_reply(const LocalUploads& tree) {
  auto read = [&tree](const std::string& rel, const std::string&, const std::unordered_set<std::string_view>&) {
    return build_item(tree, rel);
  };
  ListedFolder<Json> root = walk_tree<Json>(tree, read);
  Json items = Json::array();
  for (const Json* item : newest_first(root)) items.push_back(*item);
  Json reply = Json::object();
  reply["items"] = std::move(items);
  reply["tree"] = folder_json(root);
  return reply;
}

std::string local_upload_reply_text(const LocalUploads& tree, const Json& head, bool items_first) {
  std::string out = open_object(head);
  ListedFolder<RecordRef> root;
  if (tree.memo) {
    RememberedRecords read{tree, {}};
    root = walk_tree<RecordRef>(tree, read);
    tree.memo->retain(read.seen);
  } else {
    auto read = [&tree](const std::string& rel, const std::string&, const std::unordered_set<std::string_view>&) {
      return record_of(build_item(tree, rel));
    };
    root = walk_tree<RecordRef>(tree, read);
  }
  out.reserve(out.size() + 2 * records_size(root) + 64);
  auto append_items = [&] {
    out += R"("items":[)";
    bool first = true;
    for (const RecordRef* record : newest_first(root)) {
      if (!first) out += ',';
      first = false;
      out += (*record)->text;
    }
    out += ']';
  };
  if (out.size() > 1) out += ',';
  if (items_first) {
    append_items();
    out += R"(,"tree":)";
    append_folder_text(out, root);
  } else {
    out += R"("tree":)";
    append_folder_text(out, root);
    out += ',';
    append_items();
  }
  out += '}';
  return out;
}

}  // namespace morvat::libraries
