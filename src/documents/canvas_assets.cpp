#include "documents/canvas_assets.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json_pieces.hpp"
#include "core/parallel.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/asset_lookups.hpp"
#include "helpers/canvas_values.hpp"
#include "media/store.hpp"

namespace morvat::documents {

namespace {

constexpr std::array<std::string_view, 10> kSkippedKeys = {"settings", "run",     "meta", "logs", "params",
                                                          "metadata", "text",    "caption", "runs", "prompt"};
constexpr std::array<std::string_view, 7> kSizeKeys = {"natural_w", "natural_h", "width", "height",
                                                       "size",      "duration",  "runMs"};

// The value unless it is empty, else the fallback.
Json or_else(const Json* v, Json fallback) { return value::is_empty(v) ? std::move(fallback) : *v; }

std::string text_or_empty(const Json* v) { return value::is_empty(v) ? std::string() : value::text_form(*v); }

// The integer a sort reads: updated (else fallback) as a whole number; a text that is none fails.
std::int64_t sort_time(const Json* first, const Json* second) {
  const Json* chosen = !value::is_empty(first) ? first : second;
  const std::optional<std::int64_t> t = canvas_time(chosen);
  if (!t) throw std::runtime_error("canvas time is no whole number: " + value::text_form(*chosen));
  return *t;
}

}  // namespace

void iter_canvas_asset_values(const Json& value, const std::string& path, const CanvasAssetVisit& visit) {
  if (value.is_object()) {
    const std::string own = helpers::canvas_asset_downloadable_url(helpers::canvas_asset_url_value(value));
    if (!own.empty()) visit(path, value, own);
    for (const auto& [key, member] : value.items()) {
      if (std::find(kSkippedKeys.begin(), kSkippedKeys.end(), key) != kSkippedKeys.end()) continue;
      iter_canvas_asset_values(member, path.empty() ? key : path + "." + key, visit);
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i)
      iter_canvas_asset_values(value[i], path + "[" + std::to_string(i) + "]", visit);
  } else if (value.is_string()) {
    const std::string url = helpers::canvas_asset_downloadable_url(value);
    if (!url.empty()) visit(path, value, url);
  }
}

std::string canvas_asset_kind(const Json& value, std::string_view url) {
  std::string explicit_kind;
  if (value.is_object()) {
    for (std::string_view key : {"kind", "mediaKind", "type"}) {
      const Json* v = value::get(value, key);
      if (!value::is_empty(v)) {
        explicit_kind = text::lower(value::text_form(*v));
        break;
      }
    }
  }
  for (std::string_view word : {"video", "audio", "text", "workflow"})
    if (explicit_kind.find(word) != std::string::npos) return std::string(word);
  const std::string own_url = url.empty() ? helpers::canvas_asset_url_value(value) : std::string(url);
  return helpers::asset_library_media_kind(own_url);
}

std::string canvas_asset_name(const Json& value, std::string_view url, std::string_view fallback) {
  if (value.is_object()) {
    for (std::string_view key : {"name", "filename", "file", "title"}) {
      const Json* v = value::get(value, key);
      if (value::is_empty(v)) continue;
      const std::string name(text::trim(value::text_form(*v)));
      if (!name.empty()) return helpers::sanitize_asset_name(name, fallback);
    }
  }
  return helpers::sanitize_asset_name(media::filename_from_media_url(url, fallback), fallback);
}

Json extract_canvas_assets(const Json& canvas) {
  const Json record = canvas_record(canvas);
  const std::string canvas_id = text_or_empty(&record["id"]);
  const std::string title_for_names = value::is_empty(record["title"]) ? "canvas" : value::text_form(record["title"]);
  Json items = Json::array();
  std::unordered_set<std::string> seen;
  const Json* nodes = value::get(canvas, "nodes");
  if (nodes == nullptr || !nodes->is_array()) return items;
  for (std::size_t position = 0; position < nodes->size(); ++position) {
    const Json& node = (*nodes)[position];
    if (!node.is_object()) continue;
    const Json* node_id = value::get(node, "id");
    const std::string id = value::is_empty(node_id) ? "node_" + std::to_string(position) : value::text_form(*node_id);
    const std::string node_title = helpers::canvas_node_title(node);
    iter_canvas_asset_values(node, "", [&](const std::string& path, const Json& found, const std::string& url) {
      // Marked seen before classification: a first sighting as a workflow hides later ones too.
      if (!seen.insert(url).second) return;
      const std::string kind = canvas_asset_kind(found, url);
      if (kind == "workflow") return;
      const std::string fallback = title_for_names + "-" + std::to_string(items.size() + 1);
      Json item = Json::object();
      item["id"] = crypto::sha1_hex(canvas_id + ":" + url).substr(0, 24);
      item["url"] = url;
      item["name"] = canvas_asset_name(found, url, fallback);
      item["kind"] = kind;
      item["canvas_id"] = canvas_id;
      item["canvas_title"] = or_else(&record["title"], "未命名画布");
      item["canvas_kind"] = or_else(&record["kind"], "classic");
      item["canvas_icon"] = or_else(&record["icon"], "layers");
      item["canvas_owner"] = or_else(&record["owner"], "");
      item["canvas_color"] = or_else(&record["color"], "");
      item["canvas_created_at"] = or_else(&record["created_at"], 0);
      item["canvas_updated_at"] = or_else(&record["updated_at"], 0);
      item["node_id"] = id;
      item["node_title"] = node_title;
      item["node_type"] = text_or_empty(value::get(node, "type"));
      item["source_path"] = path;
      item["created_at"] =
          or_else(value::get(node, "created_at"), or_else(&record["updated_at"], or_else(&record["created_at"], 0)));
      if (found.is_object()) {
        for (std::string_view key : kSizeKeys) {
          const Json* v = value::get(found, key);
          if (v != nullptr && !v->is_null()) item[std::string(key)] = *v;
        }
      }
      items.push_back(std::move(item));
    });
  }
  return items;
}

namespace {

using Part = CanvasMediaPart;

using Items = decltype(Part::items);

// A canvas listed with its items, whichever reading found them.
void list(Part& part, Json& record, Items items) {
  record["asset_count"] = items.size();
  part.kind = value::text_form(or_else(&record["kind"], "classic")) == "smart" ? 1 : 2;
  part.items = std::move(items);
  part.rank = value::is_empty(&record["pinned"]) ? 1 : 0;
  part.time = sort_time(&record["updated_at"], &record["created_at"]);
  part.record = json::dump_compact(record);
  part.outcome = Part::Outcome::Listed;
}

void fail(Part& part, const std::runtime_error& e) {
  part.outcome = Part::Outcome::Failed;
  part.error = e.what();
  part.items.clear();
}

// ---- the reference: the whole document built --------------------------------------------------

void fill_from_document(Part& part, const Json& doc, std::string_view name) {
  try {
    if (!doc.is_object()) throw std::runtime_error("canvas file holds no JSON object: " + std::string(name));
    if (!value::is_empty(value::get(doc, "deleted_at"))) return;
    Json record = canvas_record(doc);
    Json found = extract_canvas_assets(doc);
    Items items;
    items.reserve(found.size());
    for (Json& item : found) {
      const std::int64_t t = sort_time(&item["canvas_updated_at"], &item["created_at"]);
      items.emplace_back(t, json::dump_compact(item));
    }
    list(part, record, std::move(items));
  } catch (const std::runtime_error& e) {
    fail(part, e);
  }
}

// ---- the reading through a view ----------------------------------------------------------------

// The members the helpers read of a value that holds a URL: canvas_asset_url_value's keys first
// (all an object's own URL needs), then canvas_asset_kind's, canvas_asset_name's and the sizes.
constexpr std::array<std::string_view, 10> kUrlKeys = {"url",        "path",      "src",   "uri",       "output",
                                                       "output_url", "outputUrl", "video", "video_url", "videoUrl"};
constexpr std::array<std::string_view, 14> kFoundKeys = {"kind",  "mediaKind", "type",      "name",      "filename",
                                                         "file",  "title",     "natural_w", "natural_h", "width",
                                                         "height", "size",     "duration",  "runMs"};
// What an item reads of its node: id, type, created_at, and canvas_node_title's keys.
constexpr std::array<std::string_view, 6> kNodeKeys = {"id", "type", "created_at", "title", "name", "label"};

using Member = std::pair<std::string_view, json::View>;

// The members of `keys` among an object's members, built (a key given twice already holds its
// later value, json::each_member); the key order does not matter to the readers.
template <std::size_t N>
void project(const std::vector<Member>& members, const std::array<std::string_view, N>& keys, Json& out) {
  std::size_t count = 0;
  for (const Member& m : members) count += std::find(keys.begin(), keys.end(), m.first) != keys.end() ? 1 : 0;
  if (count == 0) return;
  if (!out.is_object()) out = Json::object();
  json::reserve_members(out, count);  // no copy of what it holds while it grows
  for (const Member& m : members) {
    if (std::find(keys.begin(), keys.end(), m.first) != keys.end()) out[std::string(m.first)] = m.second.build();
  }
}

const json::DumpOptions kCompact{.indent = -1, .separators = json::Separators::Compact, .ensure_ascii = false};

// `,"key":value` as dump_compact writes a member.
void put(std::string& out, std::string_view key, const Json& value) {
  out.append(",\"").append(key).append("\":");
  json::dump_into(out, value, kCompact);
}
void put_text(std::string& out, std::string_view key, std::string_view text) {
  out.append(",\"").append(key).append("\":");
  json::dump_text_into(out, text);
}

// The items of one canvas, written as extract_canvas_assets's items are (each one compact).
class ItemWriter {
 public:
  explicit ItemWriter(const Json& record)
      : canvas_id_(text_or_empty(&record["id"])),
        title_for_names_(value::is_empty(record["title"]) ? "canvas" : value::text_form(record["title"])),
        canvas_updated_(or_else(&record["updated_at"], 0)),
        created_fallback_(or_else(&record["updated_at"], or_else(&record["created_at"], 0))) {
    // The canvas's members, the same in each of its items.
    put_text(canvas_, "canvas_id", canvas_id_);
    put(canvas_, "canvas_title", or_else(&record["title"], "未命名画布"));
    put(canvas_, "canvas_kind", or_else(&record["kind"], "classic"));
    put(canvas_, "canvas_icon", or_else(&record["icon"], "layers"));
    put(canvas_, "canvas_owner", or_else(&record["owner"], ""));
    put(canvas_, "canvas_color", or_else(&record["color"], ""));
    put(canvas_, "canvas_created_at", or_else(&record["created_at"], 0));
    put(canvas_, "canvas_updated_at", canvas_updated_);
  }

  // The node that the next sightings are in (its members), at its place in the list.
  void begin_node(const std::vector<Member>* members, std::size_t position) {
    node_ = members;
    position_ = position;
    node_read_ = false;
  }

  // Whether the URL is new to this canvas (it is marked seen; a first sighting as a workflow hides
  // later ones too).
  bool first_sighting(const std::string& url) { return seen_.insert(url).second; }
  // Whether the text was seen as a URL of this canvas already (only URLs are marked seen).
  bool seen(std::string_view url) const { return seen_.find(url) != seen_.end(); }

  void sighting(std::string_view path, const Json& found, const std::string& url) {
    const std::string kind = canvas_asset_kind(found, url);
    if (kind == "workflow") return;
    if (!node_read_) read_node();
    // Written into a buffer kept for the canvas (the writer works in room it adds), then copied
    // once at its size.
    std::string& out = scratch_;
    out.assign("{\"id\":");
    json::dump_text_into(out, std::string_view(crypto::sha1_hex(canvas_id_ + ":" + url)).substr(0, 24));
    put_text(out, "url", url);
    put_text(out, "name", canvas_asset_name(found, url, title_for_names_ + "-" + std::to_string(items.size() + 1)));
    put_text(out, "kind", kind);
    out.append(canvas_).append(node_text_);
    put_text(out, "source_path", path);
    out.append(created_text_);
    if (found.is_object()) {
      for (std::string_view key : kSizeKeys) {
        const Json* v = value::get(found, key);
        if (v != nullptr && !v->is_null()) put(out, key, *v);
      }
    }
    out.push_back('}');
    items.emplace_back(node_time_, std::string(out));
  }

  Items items;  // (sort time, compact item)

 private:
  void read_node() {
    Json node = Json::object();
    project(*node_, kNodeKeys, node);
    const Json* node_id = value::get(node, "id");
    node_text_.clear();
    put_text(node_text_, "node_id",
             value::is_empty(node_id) ? "node_" + std::to_string(position_) : value::text_form(*node_id));
    put_text(node_text_, "node_title", helpers::canvas_node_title(node));
    put_text(node_text_, "node_type", text_or_empty(value::get(node, "type")));
    const Json created = or_else(value::get(node, "created_at"), created_fallback_);
    created_text_.clear();
    put(created_text_, "created_at", created);
    node_time_ = sort_time(&canvas_updated_, &created);
    node_read_ = true;
  }

  std::string canvas_id_;
  std::string title_for_names_;
  Json canvas_updated_;
  Json created_fallback_;
  std::string canvas_;  // ,"canvas_id":... up to canvas_updated_at
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> seen_;
  std::string scratch_;
  const std::vector<Member>* node_ = nullptr;
  std::size_t position_ = 0;
  bool node_read_ = false;
  std::string node_text_;     // ,"node_id":...,"node_title":...,"node_type":...
  std::string created_text_;  // ,"created_at":...
  std::int64_t node_time_ = 0;
};

// iter_canvas_asset_values over a view: the same sightings in the same order, with an object
// given as the members its readers read (kUrlKeys, kFoundKeys) and a text as itself. Each object's
// members are listed once, in lists kept per depth for the whole canvas.
class ViewWalk {
 public:
  explicit ViewWalk(ItemWriter& out) : out_(out) {}

  void node(const json::View& node, std::size_t position) {
    path_.clear();
    value(node, 0, position);
  }

 private:
  // `position`: the node's place when this is the node itself (depth 0).
  void value(const json::View& v, std::size_t depth, std::size_t position = 0) {
    if (v.is_object()) {
      if (levels_.size() <= depth) levels_.resize(depth + 1);
      std::vector<Member>& members = levels_[depth];
      members.clear();
      json::each_member(v, [&members](std::string_view key, const json::View& member) { members.emplace_back(key, member); });
      if (depth == 0) out_.begin_node(&members, position);
      Json urls;
      project(members, kUrlKeys, urls);
      if (!urls.is_null()) {
        const std::string own = helpers::canvas_asset_downloadable_url(helpers::canvas_asset_url_value(urls));
        if (!own.empty() && out_.first_sighting(own)) {
          Json found = std::move(urls);
          project(members, kFoundKeys, found);
          out_.sighting(path_, found, own);
        }
      }
      for (const auto& [key, member] : members) {
        if (std::find(kSkippedKeys.begin(), kSkippedKeys.end(), key) != kSkippedKeys.end()) continue;
        const std::size_t mark = path_.size();
        if (mark != 0) path_.push_back('.');
        path_.append(key);
        value(member, depth + 1);
        path_.resize(mark);
      }
    } else if (v.is_array()) {
      std::size_t i = 0;
      v.each_element([this, depth, &i](const json::View& element) {
        const std::size_t mark = path_.size();
        path_.append("[").append(std::to_string(i++)).append("]");
        value(element, depth + 1);
        path_.resize(mark);
      });
    } else if (v.is_string()) {
      // Every downloadable URL holds a "/": other texts are passed over unread.
      if (v.text().find('/') == std::string_view::npos) return;
      // A text already seen as a URL (trimmed, as canvas_asset_downloadable_url trims) adds nothing.
      if (out_.seen(text::trim(v.text()))) return;
      const Json text(std::string(v.text()));
      const std::string url = helpers::canvas_asset_downloadable_url(text);
      if (!url.empty() && out_.first_sighting(url)) out_.sighting(path_, text, url);
    }
  }

  ItemWriter& out_;
  std::string path_;
  std::deque<std::vector<Member>> levels_;  // the members of the objects being walked, by depth (growing keeps them in place)
};

void fill_from_view(Part& part, const json::View& doc, std::string_view name) {
  try {
    if (!doc.is_object()) throw std::runtime_error("canvas file holds no JSON object: " + std::string(name));
    const CanvasHead head = canvas_head(doc);
    if (!value::is_empty(value::get(head.members, "deleted_at"))) return;
    Json record = canvas_record(head);
    ItemWriter writer(record);
    if (const std::optional<json::View> nodes = doc.member("nodes"); nodes && nodes->is_array()) {
      ViewWalk walk(writer);
      std::size_t position = 0;
      nodes->each_element([&](const json::View& node) {
        const std::size_t at = position++;
        if (node.is_object()) walk.node(node, at);
      });
    }
    list(part, record, std::move(writer.items));
  } catch (const std::runtime_error& e) {
    fail(part, e);
  }
}

// What the file at `path` gives the index. A read the storage fails escapes (the file is left
// out of this reply, and nothing is kept of it).
Part part_of(const fs::path& path) {
  const std::int64_t began = files::now_ns();
  files::Stamp stamp;
  // A link in the folder is no canvas: its target is never read.
  const std::optional<std::string> bytes = read_canvas_file(path, &stamp);
  if (!bytes) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), path.string());
  Part part = canvas_media_part(*bytes, path.string());
  part.stamp = stamp;
  part.settled = files::settled(stamp, began);
  return part;
}

// The reply from the parts of the files in the folder's order.
std::string assemble(const std::vector<const Part*>& parts) {
  struct Canvas {
    std::int64_t rank;
    std::int64_t time;
    const std::string* record;
  };
  struct Item {
    std::int64_t time;
    const std::string* item;
  };
  std::vector<Canvas> canvases;
  std::vector<Item> items;
  std::int64_t canvas_counts[3] = {0, 0, 0};  // all, smart, classic
  std::int64_t item_counts[3] = {0, 0, 0};
  std::size_t bytes = 256;
  for (const Part* part : parts) {
    if (part->outcome == Part::Outcome::Failed) throw std::runtime_error(part->error);
    if (part->outcome != Part::Outcome::Listed) continue;
    ++canvas_counts[0];
    ++canvas_counts[part->kind];
    const auto count = static_cast<std::int64_t>(part->items.size());
    item_counts[0] += count;
    item_counts[part->kind] += count;
    for (const auto& [time, item] : part->items) {
      items.push_back({time, &item});
      bytes += item.size() + 1;
    }
    canvases.push_back({part->rank, part->time, &part->record});
    bytes += part->record.size() + 1;
  }
  std::stable_sort(canvases.begin(), canvases.end(), [](const Canvas& a, const Canvas& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.time > b.time;
  });
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.time > b.time; });

  Json categories = Json::array();
  const char* ids[3] = {"all", "smart", "classic"};
  const char* names[3] = {"全部画布", "智能画布", "普通画布"};
  for (int i = 0; i < 3; ++i) {
    categories.push_back(
        Json{{"id", ids[i]}, {"name", names[i]}, {"count", item_counts[i]}, {"canvas_count", canvas_counts[i]}});
  }
  // The compact form of {"categories": ..., "canvases": [...], "items": [...]}.
  std::string out;
  out.reserve(bytes);
  out.append("{\"categories\":").append(json::dump_compact(categories)).append(",\"canvases\":[");
  for (std::size_t i = 0; i < canvases.size(); ++i) out.append(i == 0 ? "" : ",").append(*canvases[i].record);
  out.append("],\"items\":[");
  for (std::size_t i = 0; i < items.size(); ++i) out.append(i == 0 ? "" : ",").append(*items[i].item);
  out.append("]}");
  return out;
}

}  // namespace

namespace {

// The parts of the files to read, read on the machine's cores (a first read after a start reads
// every file); nullopt for a file gone or unreadable now.
std::vector<std::optional<Part>> read_parts(const fs::path& dir, const std::vector<const std::string*>& names) {
  std::vector<std::optional<Part>> out(names.size());
  parallel::for_each_index(names.size(), parallel::kFilesPerThread, [&](std::size_t i) {
    try {
      out[i] = part_of(dir / *names[i]);
    } catch (const std::exception&) {
      // gone or unreadable now: left out of this reply, and read again next time
    }
  });
  return out;
}

}  // namespace

std::string CanvasMediaIndex::reply() {
  const std::vector<CanvasStore::ListedFile> listed = store_.files_after_cleanup();
  std::lock_guard guard(mutex_);
  std::vector<const std::string*> to_read;
  for (const CanvasStore::ListedFile& file : listed) {
    auto known = parts_.find(file.name);
    if (known == parts_.end() || !known->second.settled || known->second.stamp != file.stamp) to_read.push_back(&file.name);
  }
  std::vector<std::optional<Part>> read = read_parts(store_.dir(), to_read);
  std::unordered_map<std::string, Part> next;
  next.reserve(listed.size());
  std::vector<const Part*> parts;
  parts.reserve(listed.size());
  std::size_t r = 0;
  for (const CanvasStore::ListedFile& file : listed) {
    if (r < to_read.size() && to_read[r] == &file.name) {
      std::optional<Part>& fresh = read[r++];
      if (fresh) parts.push_back(&next.emplace(file.name, std::move(*fresh)).first->second);
      continue;
    }
    parts.push_back(&next.emplace(file.name, std::move(parts_.find(file.name)->second)).first->second);
  }
  parts_ = std::move(next);
  return assemble(parts);
}

CanvasMediaPart canvas_media_part(std::string_view text, std::string_view name) {
  Part part;
  bool began = false;
  try {
    files::read_store_text(text, [&](const json::View& doc) {
      began = true;
      fill_from_view(part, doc, name);
    });
  } catch (const std::exception&) {
    if (began) throw;
    return Part{};  // unreadable or half written: left out
  }
  return part;
}

CanvasMediaPart canvas_media_part_of_document(std::string_view text, std::string_view name) {
  Part part;
  Json doc;
  try {
    doc = files::parse_store_text(text);
  } catch (const std::exception&) {
    return part;  // unreadable or half written: left out
  }
  fill_from_document(part, doc, name);
  return part;
}

Json canvas_assets_index(CanvasStore& store) {
  CanvasMediaIndex once(store);
  return json::parse(once.reply());
}

}  // namespace morvat::documents
