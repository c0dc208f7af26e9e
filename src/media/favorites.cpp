#include "media/favorites.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/files.hpp"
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
    doc = json::parse(content);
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

Json img2img_assets_scan_dir(const fs::path& folder, std::string_view url_prefix, std::string_view source,
                             ContentHashes* hashes) {
  struct Listed {
    std::int64_t created_at;
    Json item;
  };
  std::vector<Listed> listed;
  std::set<std::string> present;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return Json::array();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    present.insert(name);
    if (!entry.is_regular_file()) continue;  // a failure of this test reaches the caller
    if (name.starts_with(".") || name.starts_with("mask_") || name.starts_with("edit_")) continue;
    const std::string ext = text::lower(entry.path().extension().string());
    if (!tables::contains(tables::IMG2IMG_ASSETS_MEDIA_EXTS, ext)) continue;
    std::error_code st_ec;
    const std::uintmax_t size = entry.file_size(st_ec);
    if (st_ec) continue;
    const fs::file_time_type mtime = entry.last_write_time(st_ec);
    if (st_ec) continue;
    // Milliseconds since the epoch, the fraction cut (toward zero).
    const auto since_epoch = std::chrono::file_clock::to_sys(mtime).time_since_epoch();
    const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    Json item = Json::object();
    item["name"] = name;
    item["url"] = std::string(url_prefix) + "/" + text::percent_encode(name, "/");
    item["kind"] = helpers::asset_library_media_kind(name);
    item["size"] = static_cast<std::int64_t>(size);
    item["created_at"] = ms;
    item["modified_at"] = ms;
    item["source"] = std::string(source);
    if (hashes == nullptr) {
      item["fingerprint"] = helpers::img2img_assets_file_fingerprint(source, name, entry.path());
    } else {
      try {
        item["fingerprint"] = std::string(source) + ":sha256:" + hashes->sha256(entry.path());
      } catch (const std::exception&) {
        item["fingerprint"] = helpers::img2img_assets_fingerprint(source, name);
      }
    }
    listed.push_back({ms, std::move(item)});
  }
  if (hashes != nullptr && !ec) hashes->keep_only(folder, present);
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.created_at > b.created_at; });
  Json out = Json::array();
  for (Listed& l : listed) out.push_back(std::move(l.item));
  return out;
}

std::optional<std::pair<fs::path, std::string>> img2img_assets_dir_for_source(const Locations& loc,
                                                                               std::string_view source) {
  if (source == "input") return std::make_pair(loc.output_input_dir, std::string("/assets/input"));
  if (source == "output") return std::make_pair(loc.output_output_dir, std::string("/assets/output"));
  return std::nullopt;
}

}  // namespace morvat::media
