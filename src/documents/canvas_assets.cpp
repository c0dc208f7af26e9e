#include "documents/canvas_assets.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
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

using Part = CanvasMediaIndex::Part;

// What the file at `path` gives the index. A read the storage fails escapes (the file is left
// out of this reply, and nothing is kept of it).
Part part_of(const fs::path& path) {
  Part part;
  const std::int64_t began = files::now_ns();
  // A link in the folder is no canvas: its target is never read.
  const std::optional<std::string> bytes = read_canvas_file(path, &part.stamp);
  if (!bytes) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), path.string());
  part.settled = files::settled(part.stamp, began);
  Json doc;
  try {
    doc = files::parse_store_text(*bytes);
  } catch (const std::exception&) {
    return part;  // unreadable or half written: left out
  }
  try {
    if (!doc.is_object()) throw std::runtime_error("canvas file holds no JSON object: " + path.string());
    if (!value::is_empty(value::get(doc, "deleted_at"))) return part;
    Json record = canvas_record(doc);
    Json found = extract_canvas_assets(doc);
    record["asset_count"] = found.size();
    part.kind = value::text_form(or_else(&record["kind"], "classic")) == "smart" ? 1 : 2;
    part.items.reserve(found.size());
    for (Json& item : found) {
      const std::int64_t t = sort_time(&item["canvas_updated_at"], &item["created_at"]);
      part.items.emplace_back(t, json::dump_compact(item));
    }
    part.rank = value::is_empty(&record["pinned"]) ? 1 : 0;
    part.time = sort_time(&record["updated_at"], &record["created_at"]);
    part.record = json::dump_compact(record);
    part.outcome = Part::Outcome::Listed;
  } catch (const std::runtime_error& e) {
    part.outcome = Part::Outcome::Failed;
    part.error = e.what();
    part.items.clear();
  }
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

Json canvas_assets_index(CanvasStore& store) {
  CanvasMediaIndex once(store);
  return json::parse(once.reply());
}

}  // namespace morvat::documents
