/*
 * Serves the upload history straight from the files of the input folder; there is no separate
 * record of uploads. Listing checks each entry, reads its size and time and gets its hash from the
 * shared ContentHashes, then sorts, drops repeated contents and cuts to the limit, in that order.
 * Deleting reduces each given name to its last component and removes the file only if its resolved
 * location lies directly in the folder.
 */
#include "media/history.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "http/binding.hpp"
#include "media/content_hashes.hpp"
#include "media/inputs.hpp"

namespace morvat::media {

namespace fs = std::filesystem;

std::optional<std::string> last_name_component(std::string_view name) {
  std::string text(name);
  std::replace(text.begin(), text.end(), '\\', '/');
  const auto slash = text.rfind('/');
  // "a\b/c.png" ends as "c.png"; a trailing slash leaves nothing, which is then refused like "".
  if (slash != std::string::npos) text.erase(0, slash + 1);
  if (text.empty() || text == "." || text == "..") return std::nullopt;
  return text;
}

bool is_file_directly_in(const fs::path& folder, const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  // Resolving follows links, so a link in the folder whose target lies elsewhere gets another
  // parent and fails. The folder is resolved too, or one reached through a link would never match.
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return false;
  const fs::path root = fs::canonical(folder, ec);
  return !ec && resolved.parent_path() == root;
}

http::Response list_ai_upload_history(http::Request& request, const Locations& loc, ContentHashes& hashes) {
  http::Binder b(request);
  const std::int64_t limit = b.query_int("limit", 60);
  b.finish();

  struct Listed {
    std::int64_t created_at;
    Json item;
  };
  std::vector<Listed> listed;
  std::set<std::string> present;
  // Only names a client can name again (files::listed_entries).
  const std::optional<std::vector<files::ListedEntry>> entries = files::listed_entries(loc.output_input_dir);
  for (const files::ListedEntry& entry : entries ? *entries : std::vector<files::ListedEntry>{}) {
    const std::string& name = entry.name;
    const fs::path path = loc.output_input_dir / name;
    // Recorded before the filters, so keep_only below also receives the names that the listing
    // skips.
    present.insert(name);
    std::error_code st;
    if (!fs::is_regular_file(path, st) || name.starts_with("mask_") || name.starts_with("edit_")) continue;
    if (!is_dedup_image_ext(text::ascii_lower(path.extension().string()))) continue;
    try {
      const std::uintmax_t size = fs::file_size(path);
      // The epoch of file_clock is up to the library; to_sys makes the number Unix time. The value
      // is the last write, not a separate creation time.
      const auto since = std::chrono::file_clock::to_sys(fs::last_write_time(path)).time_since_epoch();
      const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
      Json item = Json::object();
      item["name"] = name;
      item["url"] = "/assets/input/" + text::percent_encode(name, "/");
      item["size"] = static_cast<std::int64_t>(size);
      item["created_at"] = ms;
      item["content_hash"] = hashes.sha256(path);
      listed.push_back({ms, std::move(item)});
    } catch (const std::exception&) {
      // Vanished, locked or unreadable meanwhile: left out.
    }
  }
  // Skipped when the folder could not be listed, because the empty `present` would then look like
  // an empty folder.
  if (entries) hashes.keep_only(loc.output_input_dir, present);
  // The loop below keeps the first item of each content, so this order makes that the newest copy.
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.created_at > b.created_at; });

  // Clamped to 1..300: a limit of 0 or -5 gives 1, and 1000 gives 300.
  const std::size_t cap = static_cast<std::size_t>(std::max<std::int64_t>(1, std::min<std::int64_t>(limit, 300)));
  Json items = Json::array();
  std::set<std::string> seen;
  for (Listed& l : listed) {
    if (items.size() >= cap) break;
    // A repeated content is passed over without counting towards the cap.
    if (!seen.insert(l.item["content_hash"].get<std::string>()).second) continue;
    items.push_back(std::move(l.item));
  }
  Json answer = Json::object();
  answer["items"] = std::move(items);
  return http::Response::json(answer);
}

http::Response delete_ai_upload_history(http::Request& request, const Locations& loc) {
  http::Binder b(request);
  const Json body = b.body_object();
  b.finish();

  Json deleted = Json::array();
  const Json* names = value::get(body, "names");
  if (names != nullptr && names->is_array()) {
    for (const Json& entry : *names) {
      const auto name = last_name_component(value::is_empty(entry) ? std::string() : value::text_form(entry));
      if (!name) continue;
      const fs::path path = loc.output_input_dir / *name;
      if (!is_file_directly_in(loc.output_input_dir, path)) continue;
      std::error_code ec;
      // Only names removed by this call are reported; a name given twice fails the file check the
      // second time.
      if (!fs::remove(path, ec) || ec) continue;
      deleted.push_back(*name);
    }
  }
  Json answer = Json::object();
  answer["deleted"] = std::move(deleted);
  return http::Response::json(answer);
}

}  // namespace morvat::media
