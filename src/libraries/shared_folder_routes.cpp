/*
 * Serves folders below the program folder that were registered as shared, and copies media from
 * them into the asset library. Requests name a folder by its registry id, which folder_entry and
 * shared_folder_abs turn into a location; paths inside it go through shared_child_abs. The two
 * routes that change the registry hold registry_lock from the load to the save. An import checks
 * its target in one store session, copies with that session closed, and records the copies in a
 * second one.
 */
#include "libraries/shared_folder_routes.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/tables.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/value.hpp"
#include "helpers/asset_lookups.hpp"
#include "helpers/canvas_values.hpp"
#include "helpers/common.hpp"
#include "helpers/kept_documents.hpp"
#include "helpers/media_types.hpp"
#include "http/binding.hpp"
#include "http/security.hpp"
#include "http/static_mount.hpp"
#include "libraries/asset_library.hpp"
#include "libraries/asset_library_items.hpp"
#include "libraries/shared_folders.hpp"
#include "libraries/shared_scan.hpp"
#include "models/libraries.hpp"
#include "models/schema.hpp"

namespace morvat::libraries {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoFolder = "共享文件夹不存在";
// An import looks at the first 200 paths; of 250 given, the last 50 are ignored without an error.
constexpr std::size_t kMaxImport = 200;

std::string text_of(const Json& record, std::string_view key) { return helpers::member_text(record, key); }

// Keeps the key in the reply even when the record lacks it: the client gets null instead of a
// missing member.
Json member_or_null(const Json& record, std::string_view key) {
  const Json* v = value::get(record, key);
  return v != nullptr ? *v : Json(nullptr);
}

// Works on the text alone, without asking the file system: "a/./b/../c" becomes "a/c", but links
// are not followed.
std::string path_text(const fs::path& path) { return path.lexically_normal().string(); }

Json folder_entry(const Locations& loc, std::string_view folder_id) {
  auto entry = shared_folder_by_id(loc, folder_id);
  if (!entry) throw Error(404, kNoFolder);
  return std::move(*entry);
}

// The tree and the file are reads a foreign page could embed: one that names another origin in
// Origin (else Referer) is refused as a foreign write would be; a request with neither passes.
void refuse_foreign_page(const http::Request& request) {
  const std::string source = http::security::source_origin(request);
  const std::string expected = http::security::expected_origin(request);
  if (!source.empty() && !expected.empty() && source != expected) throw Error(403, "Cross-origin request refused");
}

std::string folder_param(http::Request& request) {
  http::Binder binder(request);
  std::string id = binder.path("folder_id");
  binder.finish();
  return id;
}

// Decides by the extension of the file name; the content is not looked at.
bool shared_media(const fs::path& path) {
  return tables::contains(tables::SHARED_MEDIA_EXTS, helpers::file_extension(path.filename().string()));
}

}  // namespace

http::Response list_shared_folders(const Locations& loc) {
  Json views = Json::array();
  const Json registry = shared_folders_load(loc);
  for (const Json& entry : registry["folders"]) {
    const fs::path abs = shared_folder_abs(loc, &entry);
    std::string name = text_of(entry, "name");
    if (name.empty()) name = abs.filename().string();
    std::error_code ec;
    Json view = Json::object();
    view["id"] = member_or_null(entry, "id");
    view["name"] = name;
    // Tested first because operator[] on a const record cannot create a missing member.
    view["rel"] = value::get(entry, "rel") != nullptr ? entry["rel"] : Json("");
    view["path"] = path_text(abs);
    // A registered folder that is gone or cannot be examined stays in the list with exists false,
    // so the client can still show and unregister it.
    view["exists"] = fs::is_directory(abs, ec);
    view["created_at"] = member_or_null(entry, "created_at");
    views.push_back(std::move(view));
  }
  return http::Response::json({{"folders", std::move(views)}});
}

http::Response register_shared_folder(http::Request& request, const Locations& loc, std::mutex& registry_lock) {
  http::Binder binder(request);
  auto body = binder.body<models::SharedFolderRegister>(models::validator<models::SharedFolderRegister>(models::Limits{}));
  binder.finish();
  const SharedFolderCandidate candidate = shared_resolve_register(loc, body->path);
  // The check above is by name; a link inside the program folder may still lead out of it.
  if (!files::is_within(loc.base_dir, candidate.abs)) throw Error(400, "只允许登记项目目录内的文件夹");
  const std::string name = helpers::sanitize_asset_name(
      Json(!body->name.empty() ? body->name : candidate.abs.filename().string()), "共享文件夹");
  // This normalised text is what the registry is searched with below, so two spellings of the same
  // folder count as one.
  const std::string abs = path_text(candidate.abs);

  // Taken after the input checks and held until the save. Without it, two registrations could load
  // the same registry and the later save would lose the earlier entry.
  std::lock_guard lock(registry_lock);
  Json registry = shared_folders_load(loc);
  Json& folders = registry["folders"];
  for (Json& entry : folders) {
    if (path_text(shared_folder_abs(loc, &entry)) != abs) continue;
    // Registering a known folder again only renames it: the id and created_at stay, so ids held by
    // clients go on working.
    entry["name"] = name;
    helpers::keep_unless_list_document(loc.shared_folders_file, "folders");
    shared_folders_save(loc, registry);
    // A copy made after the save, so path and exists reach the reply but not the registry.
    Json view = entry;
    view["path"] = abs;
    view["exists"] = true;
    return http::Response::json({{"folder", std::move(view)}});
  }
  Json entry = Json::object();
  entry["id"] = ids::prefixed("shared_");
  entry["name"] = name;
  entry["rel"] = candidate.rel;
  entry["created_at"] = timeutil::now_ms();
  folders.push_back(entry);
  helpers::keep_unless_list_document(loc.shared_folders_file, "folders");
  shared_folders_save(loc, registry);
  // The registry received its own copy of the entry and is already saved; these two members go to
  // the reply alone.
  entry["path"] = abs;
  entry["exists"] = true;
  return http::Response::json({{"folder", std::move(entry)}});
}

http::Response unregister_shared_folder(http::Request& request, const Locations& loc, std::mutex& registry_lock) {
  const std::string folder_id = folder_param(request);
  std::lock_guard lock(registry_lock);
  Json registry = shared_folders_load(loc);
  Json kept = Json::array();
  for (Json& entry : registry["folders"]) {
    if (text_of(entry, "id") != folder_id) kept.push_back(std::move(entry));
  }
  // Moving entries out leaves the old array at its full length, so the sizes can still be
  // compared: 3 entries with one match keep 2, while an unknown id keeps 3 and is refused before
  // the save.
  if (kept.size() == registry["folders"].size()) throw Error(404, kNoFolder);
  registry["folders"] = std::move(kept);
  shared_folders_save(loc, registry);
  return http::Response::json({{"ok", true}});
}

http::Response get_shared_folder_tree(http::Request& request, const Locations& loc) {
  refuse_foreign_page(request);
  const std::string folder_id = folder_param(request);
  const Json entry = folder_entry(loc, folder_id);
  const fs::path abs = shared_folder_abs(loc, &entry);
  std::error_code ec;
  // The id is registered but its folder is gone from the disk, which gets a different message from
  // an unknown id.
  if (!fs::is_directory(abs, ec)) throw Error(404, "文件夹已不存在");
  std::string display = text_of(entry, "name");
  if (display.empty()) display = abs.filename().string();
  Json folder = Json::object();
  folder["id"] = folder_id;
  folder["name"] = member_or_null(entry, "name");
  folder["path"] = path_text(abs);
  // The empty relative path makes the scan start at the shared folder itself, with the display
  // name for its root.
  Json tree = scan_shared_tree(folder_id, abs, "", display);
  // Joined as text so that a large tree need not be placed in an outer document first.
  std::string body = "{\"folder\":" + json::dump_compact(folder) + ",\"tree\":" + json::dump_compact(tree) + "}";
  return http::Response::bytes(std::move(body), "application/json");
}

http::Response get_shared_folder_file(http::Request& request, const Locations& loc) {
  refuse_foreign_page(request);
  http::Binder binder(request);
  const std::string folder_id = binder.path("folder_id");
  const std::string rel = binder.query_str("path", "");
  binder.finish();
  const Json entry = folder_entry(loc, folder_id);
  const fs::path file = helpers::shared_child_abs(shared_folder_abs(loc, &entry), rel);
  std::error_code ec;
  // A folder or a missing file gives 404 here, before the media type is judged, so 400 means that
  // the file does exist.
  if (!fs::is_regular_file(file, ec)) throw Error(404, "文件不存在");
  if (!shared_media(file)) throw Error(400, "不支持的文件类型");
  http::Response reply = http::Response::file(file, helpers::content_type_for_path(file.string()));
  reply.file_spec.download_name.clear();
  http::mark_user_media(reply, file.filename().string());
  return reply;
}

http::Response import_shared_folder_files(http::Request& request, const AssetLibraryServices& s) {
  http::Binder binder(request);
  auto body = binder.body<models::SharedFolderImport>(models::validator<models::SharedFolderImport>(models::Limits{}));
  binder.finish();
  const Json entry = folder_entry(s.loc, body->folder_id);
  const fs::path folder = shared_folder_abs(s.loc, &entry);

  AddTarget target;
  {
    // The session lives only in this block, so it is closed while files are copied. The ids and
    // the directory are taken out as text because the document view must not be used after it.
    auto session = s.store.open();
    const Json& doc = session.view();
    const Json* library = find_asset_library(doc, body->library_id);
    // A missing library leaves category null, so both cases end in the same 404 and *library is
    // not dereferenced.
    const Json* category = library == nullptr ? nullptr : helpers::find_asset_category(*library, body->category_id);
    if (category == nullptr) throw Error(404, "分类不存在");
    if (text_of(*category, "type") != "image") throw Error(400, "该分类暂不支持添加媒体");
    target.library_id = text_of(*library, "id");
    target.category_id = text_of(*category, "id");
    target.dir = text_of(*category, "dir");
    check_category_dir(s, target.dir);
  }

  // Every path is checked before anything is copied.
  std::vector<fs::path> sources;
  for (std::size_t i = 0; i < body->paths.size() && i < kMaxImport; ++i) {
    sources.push_back(helpers::shared_child_abs(folder, body->paths[i]));
  }
  std::vector<Json> added;
  try {
    for (const fs::path& source : sources) {
      std::error_code ec;
      // Missing files and unsupported types are skipped, not refused, so the reply may hold fewer
      // items than the request had paths.
      if (!fs::is_regular_file(source, ec) || !shared_media(source)) continue;
      added.push_back(copy_and_classify(s, source, source.filename().string(), target.dir));
    }
  } catch (...) {
    // If the third copy throws, the two already made are discarded and the original exception goes
    // on, so a failed import leaves no unrecorded copies from earlier rounds.
    for (const Json& item : added) discard_asset_library_copy(s.loc, item);
    throw;
  }

  // The document is opened afresh because it may have changed during the copying; that is why the
  // target holds ids and not pointers into the first view.
  auto session = s.store.open();
  Json& doc = session.doc();
  record_items(s, doc, target, added);
  save_recording(session, s.loc, added);
  // The fragment begins with a comma because it continues the response object. If no path
  // qualified, items is an empty list.
  return asset_library_response(session.text(), ",\"items\":" + json::dump_compact(Json(added)));
}

}  // namespace morvat::libraries
