/*
 * Answers the requests that read and change the asset library document: its libraries, their
 * categories and the items in them. A changing handler parses its input, opens a store session,
 * edits the session's document in place, saves, and answers with the document's text plus the
 * record or count concerned. Adding media takes two sessions, so that copying and classifying run
 * without the store's lock; the target is kept as ids in between and looked up again. Deleting
 * items or a category saves the document before it removes files, and spares files that remaining
 * items hold. Refusals are thrown as Error with an HTTP status.
 */
#include "libraries/asset_library_routes.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/asset_lookups.hpp"
#include "helpers/canvas_values.hpp"
#include "helpers/common.hpp"
#include "http/binding.hpp"
#include "libraries/asset_library.hpp"
#include "libraries/asset_library_items.hpp"
#include "media/image.hpp"
#include "media/store.hpp"
#include "models/libraries.hpp"
#include "models/schema.hpp"

namespace morvat::libraries {

namespace fs = std::filesystem;

namespace {

// Refusal texts shared by several handlers, so that one condition reads the same wherever it is
// met. Missing records go out with 404, an empty selection or an unsuitable category with 400.
constexpr const char* kNoLibrary = "资产库不存在";
constexpr const char* kNoCategory = "分类不存在";
constexpr const char* kNoItem = "资产不存在";
constexpr const char* kNoSelection = "没有选择资产";
constexpr const char* kNoTarget = "目标分组不存在";
constexpr const char* kNoMedia = "该分类暂不支持添加媒体";
// Limits how many requested entries the batch add looks at: indexes 0 to 199. Later ones are
// ignored, not refused. Entries that resolve to no file use up places too, so 250 requests with 50
// such entries among the first 200 add 150 items.
constexpr std::size_t kMaxBatch = 200;

// Binds and validates a request that consists of a body only. The optional is dereferenced without
// a test, so this relies on finish() not returning when the body could not be bound; keep finish()
// ahead of the dereference.
template <class R>
R body_of(http::Request& request) {
  http::Binder binder(request);
  std::optional<R> body = binder.body<R>(models::validator<R>(models::Limits{}));
  binder.finish();
  return std::move(*body);
}

// Does the same as body_of for routes with one path parameter. Path and body are both bound before
// the single finish(), and the body is dereferenced only after it.
template <class R>
std::pair<std::string, R> path_and_body(http::Request& request, std::string_view name) {
  http::Binder binder(request);
  std::string value = binder.path(name);
  std::optional<R> body = binder.body<R>(models::validator<R>(models::Limits{}));
  binder.finish();
  return {std::move(value), std::move(*body)};
}

std::string path_of(http::Request& request, std::string_view name) {
  http::Binder binder(request);
  std::string value = binder.path(name);
  binder.finish();
  return value;
}

// {"library": <the document>, ...extra members}, with the document's kept text.
http::Response answer(const std::shared_ptr<const std::string>& library,
                      std::initializer_list<std::pair<const char*, const Json*>> extra = {}) {
  // Every extra member brings its own leading comma, because the text is spliced in behind the
  // library member: a count of 3 under "removed" becomes ,"removed":3. Keys are written unescaped,
  // so they must be plain literals.
  std::string members;
  for (const auto& [key, value] : extra) {
    members += ",\"";
    members += key;
    members += "\":";
    // A null pointer is written as JSON null, so a lookup's result can be passed in without a
    // test.
    members += value != nullptr ? json::dump_compact(*value) : std::string("null");
  }
  return asset_library_response(library, std::move(members));
}

std::string text_of(const Json& record, std::string_view key) { return helpers::member_text(record, key); }

// Returns a list to write into, and changes the record to get it: a missing member is created and
// one of another type is replaced by an empty array. Code that must only read uses value::get
// instead.
Json& list_member(Json& record, const char* key) {
  Json& list = record[key];
  if (!list.is_array()) list = Json::array();
  return list;
}

// Sets no "dir". create_asset_library_category adds one afterwards for categories that are not
// workflows.
Json new_category(std::string id, std::string name, std::string type) {
  Json out = Json::object();
  out["id"] = std::move(id);
  out["name"] = std::move(name);
  out["type"] = std::move(type);
  out["items"] = Json::array();
  return out;
}

// The selection of the batch routes: every non-empty id, once.
std::set<std::string> selection_of(const std::vector<std::string>& ids) {
  std::set<std::string> out;
  for (const std::string& id : ids) {
    if (!id.empty()) out.insert(id);
  }
  return out;
}

// The match is exact, and a category without a type does not count as media here, whereas
// batch_move_asset_library_items treats such a category as an image one.
bool media_category(const Json& category) {
  const std::string type = text_of(category, "type");
  return type == "image" || type == "video";
}

// Removes the items that `drop` selects from every category of the libraries `keep_library`
// passes, in walk order; returns them.
template <class LibraryFilter, class Drop>
std::vector<Json> take_items(Json& doc, LibraryFilter keep_library, Drop drop) {
  std::vector<Json> taken;
  for (Json& library : list_member(doc, "libraries")) {
    if (!keep_library(library)) continue;
    Json* categories = library.contains("categories") ? &library["categories"] : nullptr;
    if (categories == nullptr || !categories->is_array()) continue;
    for (Json& category : *categories) {
      if (!category.is_object()) continue;
      auto items = category.find("items");
      if (items == category.end() || !items->is_array()) continue;
      // Items are sorted into two lists and the array is replaced after the loop, which keeps
      // their order and avoids erasing during iteration. Pointers to single items are stale
      // afterwards; pointers to the category stay good, because only its "items" value is
      // replaced.
      Json kept = Json::array();
      for (Json& item : *items) {
        // Entries that are not objects reach `drop` as well, which is why the callers' conditions
        // test is_object(). It must decide before the item is moved away.
        if (drop(category, item)) {
          taken.push_back(std::move(item));
        } else {
          kept.push_back(std::move(item));
        }
      }
      *items = std::move(kept);
    }
  }
  return taken;
}

// Builds the library test for take_items and the crop walk. An empty id passes every library;
// otherwise the id must match exactly. The id is captured by value, so the filter does not depend
// on the caller's string.
auto library_filter(const std::string& library_id) {
  return [library_id](const Json& library) { return library_id.empty() || text_of(library, "id") == library_id; };
}

// Before the save of a delete: the files of the removed items that no remaining item holds take
// the results fold's entries for them out of every library, so that no library lists them again.
// Returns the held files, which the removal after the save spares.
std::set<fs::path> release_files_of(const AssetLibraryServices& s, Json& doc, const std::vector<Json>& removed) {
  if (removed.empty()) return {};
  // The removed items must already be out of `doc` here. Otherwise they would count as holders of
  // their own files, and nothing would be deleted.
  std::set<fs::path> held = files_held_by(s.loc, doc, files_of(s.loc, removed));
  drop_folded_entries(s.loc, doc, removed, held);
  return held;
}

// After the save: deletes the files of the removed items, sparing the held ones.
void remove_files_of(const AssetLibraryServices& s, const std::vector<Json>& removed, const std::set<fs::path>& held) {
  // Must not run before the save: if the save then failed, the stored document would still list
  // items whose files are gone.
  for (const Json& item : removed) remove_asset_library_file(s.loc, item, held, s.console);
}

// Resolves a media URL to an existing regular file. A URL that maps to no local path, a missing
// file, a directory and a failed file check all give nullopt; the error code keeps the check from
// throwing.
std::optional<fs::path> local_file(const Locations& loc, const std::string& url) {
  auto path = media::output_file_from_url(loc, url);
  std::error_code ec;
  if (!path || !fs::is_regular_file(*path, ec)) return std::nullopt;
  return path;
}

// The library's first video category, or nullptr.
const Json* first_video_category(const Json& library) {
  // Reads through value::get, as the const document of a view cannot be given a missing list.
  const Json* categories = value::get(library, "categories");
  if (categories == nullptr || !categories->is_array()) return nullptr;
  for (const Json& c : *categories) {
    if (text_of(c, "type") == "video") return &c;
  }
  return nullptr;
}

// The library's first video category, appended as {"videos", "视频", "video"} when it has none.
Json* video_category_of(Json& library) {
  Json& categories = list_member(library, "categories");
  for (Json& c : categories) {
    if (text_of(c, "type") == "video") return &c;
  }
  // Appending can move the other categories in memory, so pointers to them taken before this call
  // must not be used after it.
  categories.push_back(new_category("videos", "视频", "video"));
  return &categories.back();
}

// Finds a library by exactly this id. The result of find_asset_library does not promise that,
// which is why rename_asset_library compares the id again.
Json* exact_library(Json& doc, const std::string& id) {
  for (Json& library : list_member(doc, "libraries")) {
    if (text_of(library, "id") == id) return &library;
  }
  return nullptr;
}

// The target again in a reloaded document; nullptr when its category has gone.
Json* find_again(Json& doc, const AddTarget& target) {
  // The target carries ids instead of pointers because the document may have been changed by
  // another request between the two sessions. The recorded category is tried first. Only a target
  // chosen through the "videos" fallback may take or create another video category; for the rest a
  // vanished category means nullptr.
  Json* library = exact_library(doc, target.library_id);
  if (library == nullptr) return nullptr;
  if (Json* category = helpers::find_asset_category(*library, target.category_id)) return category;
  return target.video_fallback ? video_category_of(*library) : nullptr;
}

// Cuts as many characters off the end as the extension has: for "photo.jpg" with ".jpg", 9 - 4 = 5
// leaves "photo". A name without an extension stays whole.
std::string name_without_extension(const std::string& name) {
  return name.substr(0, name.size() - helpers::file_extension(name).size());
}

}  // namespace

// Refuses a stored folder that asset_category_folder does not accept. The add handlers call it in
// their first session, so the request ends with 400 before any copy is made. Slashes at both ends
// are trimmed first, then blanks.
void check_category_dir(const AssetLibraryServices& s, const std::string& dir) {
  if (!asset_category_folder(s.loc, std::string(text::trim(text::trim_chars(dir, "/"))))) throw Error(400, "非法路径");
}

// Copies one source into the target's folder and tags it when it is an image.
Json copy_and_classify(const AssetLibraryServices& s, const fs::path& source, const std::string& name,
                       const std::string& dir) {
  AssetItemFile made = make_asset_library_item(s.loc, source, name.empty() ? source.filename().string() : name, dir);
  // Tagging is optional: without a classifier, or for an item that is no image, the item is
  // returned untagged.
  if (text_of(made.item, "kind") == "image" && s.classify) {
    std::optional<Json> tags;
    try {
      // While the copy is still pending, its content is found under the pending path, so that one
      // is classified in preference to the final name.
      tags = s.classify(made.copy.pending.empty() ? made.copy.file : made.copy.pending);
    } catch (...) {
      // No item names this copy yet, and the caller never learns of it when this throws, so it has
      // to be discarded here.
      discard_copies({made.copy});
      throw;
    }
    if (tags && !value::is_empty(*tags)) made.item["classification"] = std::move(*tags);
  }
  return std::move(made.item);
}

// Records the new items in the category found again; gone: the copies are removed and 404.
Json& record_items(const AssetLibraryServices& s, Json& doc, const AddTarget& target, const std::vector<Json>& items) {
  // Looked up before anything is written, so either all items are recorded or none is.
  Json* category = find_again(doc, target);
  if (category == nullptr) {
    for (const Json& item : items) discard_asset_library_copy(s.loc, item);
    throw Error(404, kNoCategory);
  }
  Json& list = list_member(*category, "items");
  // The items are copied, not moved, since the callers still need them for save_recording and for
  // the answer.
  for (const Json& item : items) list.push_back(item);
  return *category;
}

// ---- Libraries and categories ----------------------------------------------------------------

http::Response get_asset_library(const AssetLibraryServices& s) {
  // Unchanged since the last session: answered without waiting for one at work.
  if (auto text = s.store.published_text()) return answer(text);
  // There is no published text to use, so a session is opened and its text is sent.
  auto session = s.store.open();
  return answer(session.text());
}

// Adds a library with one image and one workflow category and makes it the active one. The id is
// kept in a string of its own because the record is moved into the document, and the answer finds
// it again by that id.
http::Response create_asset_library(http::Request& request, const AssetLibraryServices& s) {
  const auto body = body_of<models::AssetLibraryRequest>(request);
  auto session = s.store.open();
  Json& doc = session.doc();
  Json library = Json::object();
  const std::string id = ids::prefixed("lib_");
  library["id"] = id;
  library["name"] = helpers::sanitize_asset_name(Json(body.name), "资产库");
  library["type"] = "asset";
  library["categories"] =
      Json::array({new_category(ids::prefixed("cat_"), "默认分组", "image"), new_category(ids::prefixed("wf_"), "工作流", "workflow")});
  list_member(doc, "libraries").push_back(std::move(library));
  doc["active_library_id"] = id;
  session.save();
  return answer(session.text(), {{"asset_library", exact_library(doc, id)}});
}

http::Response rename_asset_library(http::Request& request, const AssetLibraryServices& s) {
  const auto [library_id, body] = path_and_body<models::AssetLibraryRenameRequest>(request, "library_id");
  auto session = s.store.open();
  Json& doc = session.doc();
  // A lookup that yields a library with another id is treated as not found, so that a wrong id
  // cannot rename some other library.
  Json* library = find_asset_library(doc, library_id);
  if (library == nullptr || text_of(*library, "id") != library_id) throw Error(404, kNoLibrary);
  // The current name is the default handed to the clean-up of the new one, with a fixed text
  // behind it when the current name is empty.
  const std::string current = text_of(*library, "name");
  (*library)["name"] = helpers::sanitize_asset_name(Json(body.name), current.empty() ? "资产库" : current);
  session.save();
  // Looked up again by id instead of through the earlier pointer, so the answer does not rely on
  // save() leaving records where they were.
  return answer(session.text(), {{"asset_library", find_asset_library(doc, library_id)}});
}

http::Response delete_asset_library(http::Request& request, const AssetLibraryServices& s) {
  const std::string library_id = path_of(request, "library_id");
  auto session = s.store.open();
  Json& doc = session.doc();
  Json& libraries = list_member(doc, "libraries");
  // Tested before the id, so with a single library an unknown id is answered with 400 as well, not
  // 404.
  if (libraries.size() <= 1) throw Error(400, "至少保留一个资产库");
  if (exact_library(doc, library_id) == nullptr) throw Error(404, kNoLibrary);
  // All libraries with this id go, not just the first. With two libraries that both carry "a", the
  // size test passes but nothing is kept; the check below then refuses while the list is still
  // unchanged, as nothing was moved out of it.
  Json kept = Json::array();
  for (Json& library : libraries) {
    if (text_of(library, "id") != library_id) kept.push_back(std::move(library));
  }
  // Every library carrying the id would leave: the document keeps at least one.
  if (kept.empty()) throw Error(400, "至少保留一个资产库");
  libraries = std::move(kept);
  // The active id must not point at the deleted library, so the first remaining one takes over.
  if (text_of(doc, "active_library_id") == library_id) doc["active_library_id"] = text_of(libraries.front(), "id");
  session.save();
  return answer(session.text());
}

http::Response create_asset_library_category(http::Request& request, const AssetLibraryServices& s) {
  const auto body = body_of<models::AssetLibraryCategoryRequest>(request);
  auto session = s.store.open();
  Json& doc = session.doc();
  Json* library = find_asset_library(doc, body.library_id);
  if (library == nullptr) throw Error(404, kNoLibrary);
  // Only "workflow", in any letter case, gives a workflow category. Every other type, "video"
  // included, gives an image category.
  const bool workflow = text::lower(body.type) == "workflow";
  Json category = new_category(ids::prefixed("cat_"), helpers::sanitize_asset_name(Json(body.name), "新文件夹"),
                               workflow ? "workflow" : "image");
  fs::path made_folder;
  if (!workflow) {
    // Chosen and made under the store's lock, so parallel creations never share a folder.
    const std::string dir = unique_asset_category_dir(s.loc, *library, Json(body.name));
    category["dir"] = dir;
    try {
      // create_directories returns true only when it made the folder. A folder that was there
      // before is therefore not noted in made_folder and survives a failed save.
      if (fs::create_directories(s.loc.asset_library_dir / dir)) made_folder = s.loc.asset_library_dir / dir;
    } catch (const std::exception& e) {
      // A folder that cannot be made does not stop the request: the category is still saved with
      // its "dir".
      s.console(std::string("创建分组文件夹失败: ") + e.what());
    }
  }
  // Both ids are copied out now, because the category is moved in the next step and the append may
  // shift its neighbours.
  const std::string category_id = text_of(category, "id");
  const std::string owner = text_of(*library, "id");
  list_member(*library, "categories").push_back(std::move(category));
  if (!owner.empty()) doc["active_library_id"] = owner;
  try {
    session.save();
  } catch (...) {
    // A category that was not saved leaves no folder (one still empty: nothing else is in it).
    std::error_code ec;
    // remove() deletes no folder with content, and the error code keeps a failed clean-up from
    // replacing the exception of the save.
    if (!made_folder.empty()) fs::remove(made_folder, ec);
    throw;
  }
  return answer(session.text(), {{"category", find_asset_category_with_library(doc, category_id, owner).category}});
}

http::Response rename_asset_library_category(http::Request& request, const AssetLibraryServices& s) {
  const auto [category_id, body] = path_and_body<models::AssetLibraryRenameRequest>(request, "category_id");
  auto session = s.store.open();
  Json& doc = session.doc();
  auto found = find_asset_category_with_library(doc, category_id, body.library_id);
  if (found.category == nullptr) throw Error(404, kNoCategory);
  // Only the display name changes. "dir" stays as it is, so the folder and the URLs of the items
  // remain valid.
  const std::string current = text_of(*found.category, "name");
  (*found.category)["name"] = helpers::sanitize_asset_name(Json(body.name), current.empty() ? "新文件夹" : current);
  const std::string owner = text_of(*found.library, "id");
  session.save();
  return answer(session.text(), {{"category", find_asset_category_with_library(doc, category_id, owner).category}});
}

http::Response delete_asset_library_category(http::Request& request, const AssetLibraryServices& s) {
  http::Binder binder(request);
  const std::string category_id = binder.path("category_id");
  // The library is optional in the query; an empty id leaves the choice of library to the lookup.
  const std::string library_id = binder.query_str("library_id", "");
  binder.finish();
  auto session = s.store.open();
  Json& doc = session.doc();
  auto found = find_asset_category_with_library(doc, category_id, library_id);
  if (found.category == nullptr) throw Error(404, kNoCategory);
  // All three conditions must hold. A workflow category with another id, or "workflows" in another
  // library, can be deleted.
  if (text_of(*found.category, "type") == "workflow" && category_id == "workflows" &&
      text_of(*found.library, "id") == "default") {
    throw Error(400, "默认工作流分类不能删除");
  }
  // Items and folder name are copied out first, since rebuilding the list below destroys the
  // category that `found.category` points to.
  std::vector<Json> removed;
  if (const Json* items = value::get(*found.category, "items"); items != nullptr && items->is_array()) {
    removed.assign(items->begin(), items->end());
  }
  const std::string dir(text::trim(text::trim_chars(text_of(*found.category, "dir"), "/")));
  Json& categories = list_member(*found.library, "categories");
  Json kept = Json::array();
  for (Json& c : categories) {
    if (text_of(c, "id") != category_id) kept.push_back(std::move(c));
  }
  categories = std::move(kept);
  // Comes after the category has left the document and before the save, so the released entries
  // are stored together with the deletion.
  const std::set<fs::path> held = release_files_of(s, doc, removed);
  session.save();

  // Files go after the save, and only those no remaining item holds; the folder only when it
  // lies strictly inside the library folder and is then empty.
  remove_files_of(s, removed, held);
  if (!dir.empty()) {
    // The deletion is already saved at this point, so trouble with the folder is logged and the
    // request still succeeds.
    try {
      const auto folder = asset_category_folder(s.loc, dir);
      std::error_code ec;
      // Both paths are resolved before they are compared, so a "dir" such as "." cannot pass the
      // library folder off as a category folder. A symbolic link is left alone.
      if (folder && fs::weakly_canonical(*folder) != fs::weakly_canonical(s.loc.asset_library_dir) &&
          fs::is_directory(*folder, ec) && !fs::is_symlink(*folder, ec) && fs::is_empty(*folder, ec)) {
        fs::remove(*folder);
      }
    } catch (const std::exception& e) {
      s.console(std::string("删除分组文件夹失败: ") + e.what());
    }
  }
  return answer(session.text());
}

// ---- Adding items ----------------------------------------------------------------------------

http::Response add_asset_library_item(http::Request& request, const AssetLibraryServices& s) {
  // The first session only reads: it chooses the category, checks its folder and resolves the
  // source file. Its lock is released before the copy, and the second session records the result.
  const auto body = body_of<models::AssetLibraryAddRequest>(request);
  AddTarget target;
  fs::path source;
  {
    auto session = s.store.open();
    const Json& doc = session.view();
    const Json* library = find_asset_library(doc, body.library_id);
    const Json* category = library == nullptr ? nullptr : helpers::find_asset_category(*library, body.category_id);
    // The "videos" fallback: the library's first video category, else one made at the record.
    const Json made_videos = new_category("videos", "视频", "video");
    if (category == nullptr && body.category_id == "videos") {
      // Falls back step by step: the requested library, then the active one, then "default".
      std::string wanted = body.library_id.empty() ? text_of(doc, "active_library_id") : body.library_id;
      library = find_asset_library(doc, wanted.empty() ? "default" : wanted);
      if (library != nullptr) {
        category = first_video_category(*library);
        if (category == nullptr) category = &made_videos;
        target.video_fallback = true;
      }
    }
    if (category == nullptr) throw Error(404, kNoCategory);
    if (!media_category(*category)) throw Error(400, kNoMedia);
    auto path = local_file(s.loc, body.url);
    if (!path) throw Error(400, "只支持保存本地 /assets 或 /output 媒体");
    // Copied as strings because the library and category pointers belong to this session and must
    // not outlive it.
    target.library_id = text_of(*library, "id");
    target.category_id = text_of(*category, "id");
    target.dir = text_of(*category, "dir");
    check_category_dir(s, target.dir);
    source = *path;
  }  // the lock is released here

  // Runs between the two sessions, so other requests can use the store during copying and
  // classification.
  Json item = copy_and_classify(s, source, body.name, target.dir);

  auto session = s.store.open();
  Json& doc = session.doc();
  // May answer 404 although the first session found the category: it can have been deleted in the
  // meantime, and then the copy is discarded.
  record_items(s, doc, target, {item});
  save_recording(session, s.loc, {item});
  return answer(session.text(), {{"item", &item}});
}

http::Response batch_add_asset_library_items(http::Request& request, const AssetLibraryServices& s) {
  const auto body = body_of<models::AssetLibraryBatchAddRequest>(request);
  AddTarget target;
  std::vector<std::pair<fs::path, std::string>> sources;  // resolved file, wanted name
  {
    auto session = s.store.open();
    const Json& doc = session.view();
    const Json* library = find_asset_library(doc, body.library_id);
    const Json* category = library == nullptr ? nullptr : helpers::find_asset_category(*library, body.category_id);
    if (category == nullptr) throw Error(404, kNoCategory);
    if (!media_category(*category)) throw Error(400, kNoMedia);
    target.library_id = text_of(*library, "id");
    target.category_id = text_of(*category, "id");
    target.dir = text_of(*category, "dir");
    check_category_dir(s, target.dir);
    // URLs without a local file are passed over, so the answer can hold fewer items than were
    // asked for, or an empty list.
    for (std::size_t i = 0; i < body.items.size() && i < kMaxBatch; ++i) {
      if (auto path = local_file(s.loc, body.items[i].url)) sources.emplace_back(*path, body.items[i].name);
    }
  }

  std::vector<Json> added;
  // The batch is all or nothing. When one source fails, the copies finished before it are
  // discarded here, while copy_and_classify cleans up after a classifier that threw.
  try {
    for (const auto& [source, name] : sources) added.push_back(copy_and_classify(s, source, name, target.dir));
  } catch (...) {
    for (const Json& item : added) discard_asset_library_copy(s.loc, item);
    throw;
  }

  auto session = s.store.open();
  Json& doc = session.doc();
  record_items(s, doc, target, added);
  save_recording(session, s.loc, added);
  // answer() takes pointers to Json, so the vector is turned into an array that lives until the
  // response is built.
  const Json list(added);
  return answer(session.text(), {{"items", &list}});
}

// ---- Rename and delete -----------------------------------------------------------------------

http::Response rename_asset_library_item(http::Request& request, const AssetLibraryServices& s) {
  const auto [item_id, body] = path_and_body<models::AssetLibraryRenameRequest>(request, "item_id");
  auto session = s.store.open();
  Json& doc = session.doc();
  // Only the item id is given, so the search is not tied to a library. Just the name is written;
  // the URL and the file stay as they are.
  Json* item = helpers::find_asset_item_in_library(doc, item_id);
  if (item == nullptr) throw Error(404, kNoItem);
  const std::string current = text_of(*item, "name");
  (*item)["name"] = helpers::sanitize_asset_name(Json(body.name), current.empty() ? "asset" : current);
  session.save();
  return answer(session.text(), {{"item", helpers::find_asset_item_in_library(doc, item_id)}});
}

http::Response delete_asset_library_item(http::Request& request, const AssetLibraryServices& s) {
  const std::string item_id = path_of(request, "item_id");
  auto session = s.store.open();
  Json& doc = session.doc();
  // Takes the item out wherever the id occurs, in all libraries and categories.
  std::vector<Json> removed = take_items(doc, [](const Json&) { return true; },
                                         [&](const Json&, const Json& item) { return text_of(item, "id") == item_id && item.is_object(); });
  if (removed.empty()) throw Error(404, kNoItem);
  // When several records share the id, the last one in walk order is the one whose file is
  // released and removed.
  const std::vector<Json> noted{removed.back()};
  const std::set<fs::path> held = release_files_of(s, doc, noted);
  session.save();
  remove_files_of(s, noted, held);
  return answer(session.text());
}

http::Response batch_delete_asset_library_items(http::Request& request, const AssetLibraryServices& s) {
  const auto body = body_of<models::AssetLibraryBatchDeleteRequest>(request);
  const std::set<std::string> selected = selection_of(body.ids);
  if (selected.empty()) throw Error(400, kNoSelection);
  auto session = s.store.open();
  Json& doc = session.doc();
  // Without a library id the selection applies to all libraries. Unknown ids are ignored, and
  // "removed" counts records, not ids: one id present in two libraries counts as 2.
  std::vector<Json> removed = take_items(doc, library_filter(body.library_id), [&](const Json&, const Json& item) {
    return item.is_object() && selected.contains(text_of(item, "id"));
  });
  const std::set<fs::path> held = release_files_of(s, doc, removed);
  session.save();
  remove_files_of(s, removed, held);
  const Json count = removed.size();
  return answer(session.text(), {{"removed", &count}});
}

// ---- Move and crop ---------------------------------------------------------------------------

http::Response batch_move_asset_library_items(http::Request& request, const AssetLibraryServices& s) {
  const auto body = body_of<models::AssetLibraryBatchMoveRequest>(request);
  const std::set<std::string> selected = selection_of(body.ids);
  if (selected.empty()) throw Error(400, kNoSelection);
  auto session = s.store.open();
  Json& doc = session.doc();
  // Resolved before any item is taken out, so an unknown target is refused with the document
  // untouched.
  Json* target = find_asset_category_in_library(doc, body.target_category_id, body.target_library_id);
  if (target == nullptr) throw Error(404, kNoTarget);
  // A category without a type counts as an image one, for the target and the sources alike.
  auto type_of = [](const Json& category) {
    const std::string type = text_of(category, "type");
    return type.empty() ? std::string("image") : type;
  };
  const std::string target_type = type_of(*target);
  // Selected items in categories of another type stay where they are. Items already in the target
  // are taken out too and return at its end. `target` stays usable, as take_items replaces item
  // lists, not categories.
  std::vector<Json> moved = take_items(doc, library_filter(body.library_id), [&](const Json& category, const Json& item) {
    return type_of(category) == target_type && item.is_object() && selected.contains(text_of(item, "id"));
  });
  Json& items = list_member(*target, "items");
  // Keeps each id once in the target. If it holds "a" and the selection brings "a" and "b", only
  // "b" is appended. "moved" still reports 2, as it counts what was taken out.
  std::set<std::string> held;
  for (const Json& item : items) held.insert(text_of(item, "id"));
  for (Json& item : moved) {
    if (held.insert(text_of(item, "id")).second) items.push_back(item);
  }
  session.save();
  const Json count = moved.size();
  return answer(session.text(), {{"moved", &count}});
}

http::Response batch_crop_asset_library_items(http::Request& request, const AssetLibraryServices& s) {
  const auto body = body_of<models::AssetLibraryBatchCropRequest>(request);
  const std::set<std::string> selected = selection_of(body.ids);
  if (selected.empty()) throw Error(400, kNoSelection);
  auto session = s.store.open();
  Json& doc = session.doc();
  std::string target_library;
  std::string target_category;
  // Without a target category, each crop goes into the category its source came from.
  if (!body.target_category_id.empty()) {
    Json* target = find_asset_category_in_library(doc, body.target_category_id, body.target_library_id);
    if (target == nullptr) throw Error(404, kNoTarget);
    if (text_of(*target, "type") != "image") throw Error(400, "目标分组不支持媒体");
    target_library = text_of(*find_asset_library(doc, body.target_library_id), "id");
    target_category = body.target_category_id;
  }

  // What to cut, taken before anything is added (new items are never cut again).
  struct Source {
    // Held as a copy with ids, not as pointers, because the crops appended later can move the
    // items in memory.
    Json item;
    std::string library_id, category_id;
  };
  std::vector<Source> sources;
  for (Json& library : list_member(doc, "libraries")) {
    if (!library_filter(body.library_id)(library)) continue;
    for (Json& category : list_member(library, "categories")) {
      // Only categories typed exactly "image" are searched, so a selected id elsewhere is ignored.
      if (text_of(category, "type") != "image") continue;
      const Json* items = value::get(category, "items");
      if (items == nullptr || !items->is_array()) continue;
      for (const Json& item : *items) {
        if (item.is_object() && selected.contains(text_of(item, "id"))) {
          sources.push_back({item, text_of(library, "id"), text_of(category, "id")});
        }
      }
    }
  }

  Json added = Json::array();
  for (const Source& source : sources) {
    const auto path = local_file(s.loc, text_of(source.item, "url"));
    if (!path) continue;
    try {
      media::Image image = media::convert(media::open(*path), "RGBA");
      // Cuts the largest centred square. For 1920 x 1080, side is 1080, left (1920 - 1080) / 2 =
      // 420 and top 0, so the box runs from (420, 0) to (1500, 1080). An odd remainder is rounded
      // down: 101 x 100 starts at 0.
      const int side = std::min(image.width, image.height);
      if (side <= 0) continue;
      const int left = std::max(0, (image.width - side) / 2);
      const int top = std::max(0, (image.height - side) / 2);
      const std::string png = media::encode_png(media::crop(image, left, top, left + side, top + side));
      const std::string name = text_of(source.item, "name");
      // "photo.jpg" gives "photo_crop.png", and an item without a name gives "asset_crop.png".
      const std::string crop_name = name_without_extension(name.empty() ? "asset" : name) + "_crop.png";
      const std::string lib_id = target_category.empty() ? source.library_id : target_library;
      const std::string cat_id = target_category.empty() ? source.category_id : target_category;
      // Searched anew for every crop by its ids, so no pointer is carried over from one append to
      // the next.
      Json* destination = find_asset_category_with_library(doc, cat_id, lib_id).category;
      if (destination == nullptr) continue;
      AssetItemFile made = make_asset_library_item_from_data(s.loc, png, "crop.png", crop_name, text_of(*destination, "dir"));
      // The document gets a copy first; the item is then moved into `added`, so these two lines
      // cannot change places.
      list_member(*destination, "items").push_back(made.item);
      added.push_back(std::move(made.item));
    } catch (const media::ImageShortage&) {
      // No thread, descriptor or memory for the picture: the request is refused whole, without
      // the crops it made so far.
      for (const Json& item : added) discard_asset_library_copy(s.loc, item);
      throw;
    } catch (const std::exception&) {
      continue;  // an item that is no picture, or cannot be written, is skipped
    }
  }
  // Skipped sources leave no trace in `added`, so "added" counts just the crops that were made,
  // possibly 0.
  save_recording(session, s.loc, std::vector<Json>(added.begin(), added.end()));
  const Json count = added.size();
  return answer(session.text(), {{"added", &count}, {"items", &added}});
}

}  // namespace morvat::libraries
