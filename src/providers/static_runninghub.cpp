/*
 * Combines the RunningHub apps and workflows of a definition file with the user's own entries.
 * Loading normalises the definition and fills in missing thumbnails from picture files; merging
 * then lays the user's entries over it, matched by entry id. Saving works in the other direction:
 * built-in entries absent from the list to be saved are added as hidden ones, which the next merge
 * reads as deletions. Both directions must therefore derive ids through `runninghub_entry_id` with
 * the same kind.
 */
#include "providers/static_runninghub.hpp"

#include <chrono>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/files.hpp"
#include "core/tables.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/common.hpp"
#include "providers/entries.hpp"
#include "providers/values.hpp"

namespace morvat::providers {

namespace fs = std::filesystem;

namespace {

// Neither a dot nor a slash passes, so an id filtered through this cannot name another folder or
// bring its own extension.
bool ascii_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Accepts three shapes: a list of entries, a single entry whose id is exactly "runninghub", or an
// object with a `providers` member. Other JSON gives no candidates.
std::vector<Json> definition_candidates(const Json& doc) {
  if (doc.is_array()) return std::vector<Json>(doc.begin(), doc.end());
  if (doc.is_object()) {
    if (const Json* id = value::get(doc, "id"); id != nullptr && id->is_string() && *id == "runninghub") {
      return {doc};
    }
    return detail::walk_items(value::get(doc, "providers"), "providers");
  }
  return {};
}

// Returns a reference into `record`, which must outlive its use. The empty list is static so that
// the reference stays valid when the member is missing or empty.
const Json& list_member(const Json& record, std::string_view key) {
  static const Json empty_list = Json::array();
  const Json* v = value::get(record, key);
  return value::is_empty(v) ? empty_list : *v;
}

}  // namespace

// The values are positional and must follow the order of the struct's members; two swapped folders
// would still compile.
StaticRunningHubFiles StaticRunningHubFiles::of(const Locations& locations) {
  return {locations.static_dir, locations.static_runninghub_dir,
          locations.static_runninghub_thumbnail_dir, locations.static_runninghub_api_providers_file};
}

std::optional<Json> load_static_runninghub_provider(const StaticRunningHubFiles& files,
                                                    const ProviderOptions& options,
                                                    const diagnostics::LineSink& console) {
  // A failure of the storage escapes: a merge made with the built-in entries in place of the
  // definition's would be saved by the next change of the provider list.
  const files::StoreFile read = files::read_store_file(files.definition_file);
  // A missing definition is a normal state and leaves no console line, unlike the unusable content
  // handled below.
  if (read.found == files::StoreFile::Found::Nothing) return std::nullopt;
  try {
    // Thrown to reach the catch below, so a directory at this path is reported like unreadable
    // content.
    if (read.found == files::StoreFile::Found::NotAFile) throw std::runtime_error("no regular file");
    const std::string& bytes = read.bytes;
    if (!text::is_valid_utf8(bytes)) throw std::runtime_error("the file is not valid UTF-8 text");
    json::ParseOptions parse_options;
    parse_options.reject_bom = true;  // the definition is written without one
    const Json doc = json::parse(bytes, parse_options);
    for (const Json& candidate : definition_candidates(doc)) {
      if (!candidate.is_object()) continue;
      // The first candidate whose id matches, ignoring case and outer blanks, is used; later ones
      // are not looked at.
      if (text::lower(text::trim(detail::member_of(candidate, "id"))) != "runninghub") continue;
      Json provider = normalize_provider(candidate, options);
      provider["rh_apps"] = apply_runninghub_system_thumbnails(files, provider["rh_apps"], "app");
      provider["rh_workflows"] = apply_runninghub_system_thumbnails(files, provider["rh_workflows"], "workflow");
      return provider;
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    // Bad content costs only the built-in entries: the caller gets the same empty result as for a
    // missing file.
    if (console) console(std::string("加载 static RunningHub 配置失败: ") + e.what());
    return std::nullopt;
  }
}

// The name is the outermost loop, then the extension, then the folder. For app 7, "app-7" with the
// last extension in the RunningHub folder therefore beats "7" with the first extension in the
// thumbnail folder. An id "12 3/a" is looked up as "123a".
std::string static_runninghub_thumbnail_url(const StaticRunningHubFiles& files, const Json& entry_id,
                                            std::string_view kind) {
  std::string safe;
  const std::string id_text = helpers::value_text(entry_id);
  for (char c : text::trim(id_text)) {
    if (ascii_id_char(c)) safe.push_back(c);
  }
  // Without this return an id with no usable character would search for "app-" and for a bare
  // extension.
  if (safe.empty()) return "";
  const std::string kind_word = kind == "workflow" ? "workflow" : "app";
  for (const std::string& name : {kind_word + "-" + safe, safe}) {
    for (std::string_view ext : tables::RUNNINGHUB_THUMBNAIL_EXTS) {
      for (const fs::path& dir : {files.thumbnail_dir, files.runninghub_dir}) {
        const fs::path candidate = dir / (name + std::string(ext));
        // Most entries have no picture: one look at the name settles those, before the walk of
        // its links.
        std::error_code ec;
        if (!fs::is_regular_file(candidate, ec)) continue;
        // Links that lead out of the RunningHub folder never count.
        if (!files::is_within(files.runninghub_dir, candidate)) continue;
        const auto modified = fs::last_write_time(candidate, ec);
        // The file can vanish between the two looks; the search then moves on to the next
        // candidate.
        if (ec) continue;
        // The change time in Unix seconds becomes the `v` parameter, so a replaced picture gets a
        // new URL and a browser does not go on showing its cached copy.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::file_clock::to_sys(modified).time_since_epoch());
        const std::string relative = candidate.lexically_relative(files.static_dir).generic_string();
        return "/static/" + text::percent_encode(relative, "/") + "?v=" + std::to_string(seconds.count());
      }
    }
  }
  return "";
}

Json apply_runninghub_system_thumbnails(const StaticRunningHubFiles& files, const Json& entries,
                                        std::string_view kind) {
  Json records = normalize_runninghub_entries(entries, kind);
  for (Json& record : records) {
    // An entry's own thumbnail wins over a picture file. This relies on normalised records holding
    // a string here, since `get_ref` throws on another type.
    if (!record["thumbnail"].get_ref<const std::string&>().empty()) continue;
    std::string url = static_runninghub_thumbnail_url(files, Json(runninghub_entry_id(record, kind)), kind);
    if (!url.empty()) record["thumbnail"] = std::move(url);
  }
  return records;
}

// Only `enabled` and `hidden` are taken from the user's entry; title, fields and the rest stay
// those of the system entry, so a changed definition shows through. When one side is no object,
// the other is returned whole.
Json merge_runninghub_entry_overlay(const Json& system_entry, const Json& user_entry) {
  if (!system_entry.is_object()) return user_entry;
  if (!user_entry.is_object()) return system_entry;
  Json merged = system_entry;
  if (const Json* enabled = value::get(user_entry, "enabled")) merged["enabled"] = value::truthy(*enabled);
  // Only a boolean true hides; 1 or "true" does not, and false leaves the system entry's own mark
  // in place.
  if (const Json* hidden = value::get(user_entry, "hidden"); hidden != nullptr && hidden->is_boolean() && hidden->get<bool>()) {
    merged["hidden"] = true;
  }
  return merged;
}

// System entries come first in their own order, then the user's additional ones. Entries without
// an id are dropped, since nothing could match them later.
Json merge_runninghub_system_entries(const StaticRunningHubFiles& files, const Json& system_entries,
                                     const Json& user_entries, std::string_view kind) {
  std::vector<Json> result;
  std::map<std::string, std::size_t> index;
  std::set<std::string> hidden_ids;
  // An erase shifts the entries behind it: with a, b, c and a removed, b moves from 1 to 0, and
  // the old index would point at the wrong entry.
  auto reindex = [&] {
    index.clear();
    for (std::size_t i = 0; i < result.size(); ++i) index[runninghub_entry_id(result[i], kind)] = i;
  };

  for (const Json& record : apply_runninghub_system_thumbnails(files, system_entries, kind)) {
    const std::string id = runninghub_entry_id(record, kind);
    if (id.empty()) continue;
    index[id] = result.size();
    result.push_back(record);
  }
  for (const Json& record : apply_runninghub_system_thumbnails(files, user_entries, kind)) {
    const std::string id = runninghub_entry_id(record, kind);
    if (id.empty()) continue;
    const Json* hidden = value::get(record, "hidden");
    if (hidden != nullptr && hidden->is_boolean() && hidden->get<bool>()) {
      // Remembered even when nothing matches yet, because a visible entry with the same id may
      // still follow in the user's list.
      hidden_ids.insert(id);
      if (auto it = index.find(id); it != index.end()) {
        result.erase(result.begin() + static_cast<std::ptrdiff_t>(it->second));
        reindex();
      }
      continue;
    }
    if (auto it = index.find(id); it != index.end()) {
      // Also reached when the user's list repeats an id: the second record then changes only the
      // flags of the first.
      result[it->second] = merge_runninghub_entry_overlay(result[it->second], record);
      continue;
    }
    index[id] = result.size();
    result.push_back(record);
  }

  Json out = Json::array();
  for (Json& record : result) {
    // Catches what the erase could not: for a user list of x hidden, then x visible, the second x
    // is appended after the erase and removed here. A duplicate system entry with a hidden id goes
    // the same way.
    if (hidden_ids.count(runninghub_entry_id(record, kind)) == 0) out.push_back(std::move(record));
  }
  return out;
}

Json preserve_runninghub_hidden_overrides(const StaticRunningHubFiles& files,
                                          const ProviderOptions& options,
                                          const diagnostics::LineSink& console, const Json& provider) {
  if (!provider.is_object()) return provider;
  if (const Json* id = value::get(provider, "id"); id == nullptr || !id->is_string() || *id != "runninghub") {
    return provider;
  }
  const std::optional<Json> definition = load_static_runninghub_provider(files, options, console);
  // Without a definition there is no telling which built-in entries were left out, so the provider
  // stays unchanged.
  if (!definition) return provider;

  Json copy = provider;
  for (const auto& [list, kind] : {std::pair<std::string_view, std::string_view>{"rh_apps", "app"},
                                   {"rh_workflows", "workflow"}}) {
    Json records = normalize_runninghub_entries(list_member(provider, list), kind);
    std::set<std::string> ids;
    // Entries already marked hidden count as present too, so repeated saves do not add a second
    // mark for the same id.
    for (const Json& record : records) ids.insert(runninghub_entry_id(record, kind));
    for (const Json& system_entry : list_member(*definition, list)) {
      const std::string id = runninghub_entry_id(system_entry, kind);
      // With built-in apps 1, 2, 3 and a saved list of 1 and 3, only 2 passes this test and is
      // appended as disabled and hidden.
      if (id.empty() || ids.count(id) != 0) continue;
      Json tombstone = system_entry;
      tombstone["enabled"] = false;
      tombstone["hidden"] = true;
      Json normalized = normalize_runninghub_entry(tombstone, kind);
      // An entry that normalising rejects comes back as null and must not enter the list.
      if (!normalized.is_null()) records.push_back(std::move(normalized));
    }
    copy[std::string(list)] = std::move(records);
  }
  return copy;
}

}  // namespace morvat::providers
