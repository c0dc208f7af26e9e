/*
 * Turns prompt library requests into edits of the stored JSON document. A changing route binds its
 * input first, then hands PromptLibraryStore::update a callback that finds records by id, edits
 * the document in place and returns true to have it saved; throwing http::Error from the callback
 * abandons the edit. The reply is built from the document that update returns, so it shows the
 * saved state rather than the raw edit. Values needed beside the document leave the callback
 * through captured locals. The read route skips all this and serialises the store's current
 * document.
 */
#include "libraries/prompt_store_routes.hpp"

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/prompts.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/canvas_values.hpp"
#include "helpers/prompt_lookups.hpp"
#include "http/binding.hpp"
#include "http/error.hpp"
#include "models/libraries.hpp"
#include "models/schema.hpp"

namespace morvat::libraries {

namespace {

constexpr const char* kNoLibrary = "提示词库不存在";
constexpr const char* kNoItem = "提示词不存在";
constexpr const char* kNoCategory = "分组不存在";

// The validated body, with the path parameters named first (binding failures come together).
template <class R>
R bound_body(http::Binder& binder) {
  // The optional is dereferenced only after finish(), so a failed binding has to leave from there
  // before an empty body could be read.
  std::optional<R> body = binder.body<R>(models::validator<R>(models::Limits{}));
  binder.finish();
  return std::move(*body);
}

template <class R>
R body_of(http::Request& request) {
  http::Binder binder(request);
  return bound_body<R>(binder);
}

std::string path_of(http::Request& request, std::string_view name) {
  http::Binder binder(request);
  std::string value = binder.path(name);
  binder.finish();
  return value;
}

// The list member `key` of a record, made a list when it is missing or not one.
Json& list_member(Json& record, const char* key) {
  // operator[] creates a missing member as null, which the next line turns into an empty list. The
  // returned reference points into the record, so pushing or removing through it edits the
  // document itself.
  Json& list = record[key];
  if (!list.is_array()) list = Json::array();
  return list;
}

// Only a string id can match: a stored number 12 is not the id "12", and a record without an id
// does not match even an empty search id.
bool id_is(const Json& record, std::string_view id) {
  const Json* own = value::get(record, "id");
  return own != nullptr && own->is_string() && own->get_ref<const std::string&>() == id;
}

// The record of `list` whose id is `id`, or nullptr.
const Json* with_id(const Json& list, std::string_view id) {
  if (!list.is_array()) return nullptr;
  for (const Json& record : list) {
    // The pointer leads into the caller's list, so it is valid only while that document lives and
    // its list is not changed.
    if (id_is(record, id)) return &record;
  }
  return nullptr;
}

// Removes the records of `list` that `drop` selects; returns how many went.
template <class Pred>
std::size_t remove_if(Json& list, Pred drop) {
  // Rebuilds the list from the survivors in their old order. The predicate sees a record before it
  // is moved, so it can still read the id. With ids a, b, a and a predicate that selects a, the
  // list becomes b and 2 is returned. A value that is no list is left alone and counts as 0.
  if (!list.is_array()) return 0;
  Json kept = Json::array();
  std::size_t removed = 0;
  for (Json& record : list) {
    if (drop(record)) {
      ++removed;
    } else {
      kept.push_back(std::move(record));
    }
  }
  list = std::move(kept);
  return removed;
}

// The preset source and the console stay empty: normalising a single item seeds no library, and
// repairs made with this context are not reported.
PromptNormalizeContext context_at(std::int64_t now) {
  PromptNormalizeContext context;
  context.now_ms = now;
  return context;
}

Json& libraries_of(Json& doc) { return list_member(doc, "libraries"); }

// {"library": <the document>, "<key>": <extra>}, written without copying the document. The saved
// document is answered as it is: it is the normalised store, which the public view equals.
http::Response answer(const Json& saved, const char* key = nullptr, const Json& extra = Json()) {
  std::string body = "{\"library\":" + json::dump_compact(saved);
  // The key is inserted without escaping, so callers must pass a plain literal. With "removed" and
  // 1 the body ends in ,"removed":1}.
  if (key != nullptr) {
    body += ",\"";
    body += key;
    body += "\":";
    body += json::dump_compact(extra);
  }
  body += '}';
  return http::Response::bytes(std::move(body), "application/json");
}

const Json& libraries_in(const Json& doc) {
  // Static because the function returns a reference, which must outlive the call when the document
  // has no libraries member.
  static const Json kNone = Json::array();
  const Json* list = value::get(doc, "libraries");
  return list != nullptr ? *list : kNone;
}

}  // namespace

http::Response get_prompt_libraries(PromptLibraryStore& store) {
  // The shared pointer returned by current() lives until this full expression ends, long enough
  // for the document to be serialised.
  return answer(*store.current());
}

http::Response create_prompt_library(http::Request& request, PromptLibraryStore& store) {
  const auto body = body_of<models::PromptLibraryRequest>(request);
  Json record = Json::object();
  // Generated before the update, so the same id can mark the library active and find its record
  // again in the saved document.
  record["id"] = ids::prefixed("lib_", 12);
  record["name"] = helpers::sanitize_asset_name(body.name, "提示词库");
  record["type"] = "prompt";
  record["categories"] = Json::array();
  record["items"] = Json::array();
  const std::string id = record["id"].get<std::string>();
  const auto saved = store.update([&](Json& doc) {
    libraries_of(doc).push_back(record);
    doc["active_library_id"] = id;
    return true;
  });
  // The stored record is preferred to the local one because the document was normalised on its way
  // to the file.
  const Json* stored = with_id(libraries_in(*saved), id);
  return answer(*saved, "prompt_library", stored ? *stored : record);
}

http::Response rename_prompt_library(http::Request& request, PromptLibraryStore& store) {
  http::Binder binder(request);
  const std::string id = binder.path("library_id");
  const auto body = bound_body<models::PromptLibraryRequest>(binder);
  const auto saved = store.update([&](Json& doc) {
    Json* library = helpers::find_prompt_library(doc, id);
    // The id is compared again after the lookup, so a rename applies to exactly the library named
    // in the path, whatever find_prompt_library hands back.
    if (library == nullptr || !id_is(*library, id)) throw http::Error(404, kNoLibrary);
    const Json* current = value::get(*library, "name");
    // The fallback for an unusable new name is the library's present name, and the default name
    // only when that is empty as well.
    std::string fallback = value::is_empty(current) ? std::string() : value::text_form(*current);
    if (fallback.empty()) fallback = "提示词库";
    (*library)["name"] = helpers::sanitize_asset_name(body.name, fallback);
    return true;
  });
  const Json* stored = with_id(libraries_in(*saved), id);
  return answer(*saved, "prompt_library", stored ? *stored : Json());
}

http::Response delete_prompt_library(http::Request& request, PromptLibraryStore& store) {
  const std::string id = path_of(request, "library_id");
  // Refused before the store is touched; deleting another library relies on the system one being
  // there to take over as active.
  if (id == SYSTEM_PROMPT_LIBRARY_ID) throw http::Error(400, "系统提示词库不能删除，可以删除其中的提示词");
  const auto saved = store.update([&](Json& doc) {
    if (remove_if(libraries_of(doc), [&](const Json& library) { return id_is(library, id); }) == 0) {
      throw http::Error(404, kNoLibrary);
    }
    // Without this the document would go on naming a library that has just been removed. When
    // another library is active, the choice stays as it is.
    if (value::get_string(doc, "active_library_id") == id) doc["active_library_id"] = SYSTEM_PROMPT_LIBRARY_ID;
    return true;
  });
  return answer(*saved);
}

http::Response add_prompt_library_item(http::Request& request, PromptLibraryStore& store) {
  const auto body = body_of<models::PromptLibraryItemRequest>(request);
  Json item;
  const auto saved = store.update([&](Json& doc) {
    Json* library = helpers::find_prompt_library(doc, body.library_id);
    if (library == nullptr) throw http::Error(404, kNoLibrary);
    // The text is trimmed only for this test, so a prompt of blanks is refused. The library is
    // looked up first: an unknown library gives 404 even if the prompt is empty too.
    if (text::trim(body.positive).empty()) throw http::Error(400, "提示词内容不能为空");
    const std::int64_t now = store.now_ms();
    Json raw = Json::object();
    raw["id"] = ids::prefixed("tpl_", 12);
    raw["name"] = body.name;
    raw["category"] = body.category;
    raw["positive"] = body.positive;
    raw["negative"] = body.negative;
    raw["scene"] = body.scene;
    raw["created_at"] = now;
    raw["updated_at"] = now;
    // Normalised here and not just on save, so the copy kept for the reply already has the full
    // set of item keys. The same clock reading serves both stamps and the context.
    item = normalize_prompt_library_item(raw, context_at(now));
    Json& items = list_member(*library, "items");
    // New items go to the front, so the list starts with the latest addition.
    items.insert(items.begin(), item);
    const Json* library_id = value::get(*library, "id");
    if (!value::is_empty(library_id)) doc["active_library_id"] = *library_id;
    return true;
  });
  return answer(*saved, "item", std::move(item));
}

http::Response update_prompt_library_item(http::Request& request, PromptLibraryStore& store) {
  http::Binder binder(request);
  const std::string item_id = binder.path("item_id");
  const auto body = bound_body<models::PromptLibraryItemRequest>(binder);
  Json edited;
  const auto saved = store.update([&](Json& doc) {
    for (Json& library : libraries_of(doc)) {
      // An empty library_id searches all libraries in document order; a given one restricts the
      // search to that library.
      if (!body.library_id.empty() && !id_is(library, body.library_id)) continue;
      for (Json& item : list_member(library, "items")) {
        if (!id_is(item, item_id)) continue;
        // Every stored field is carried over; the body overlays what the client edits.
        Json record = item;
        // An empty name, category or positive prompt means "keep the stored one", while negative
        // and scene are always overwritten. A body with name "" and negative "" therefore keeps
        // the name and clears the negative prompt.
        if (!body.name.empty()) record["name"] = body.name;
        if (!body.category.empty()) record["category"] = body.category;
        if (!body.positive.empty()) record["positive"] = body.positive;
        record["negative"] = body.negative;
        record["scene"] = body.scene;
        const std::int64_t now = store.now_ms();
        record["updated_at"] = now;
        item = normalize_prompt_library_item(record, context_at(now),
                                             value::get_string(library, "id"));
        edited = item;
        // Ends the search at the first match, so the 404 below is reached only when no searched
        // library holds the item.
        return true;
      }
    }
    throw http::Error(404, kNoItem);
  });
  return answer(*saved, "item", std::move(edited));
}

http::Response delete_prompt_library_item(http::Request& request, PromptLibraryStore& store) {
  const std::string item_id = path_of(request, "item_id");
  const auto saved = store.update([&](Json& doc) {
    std::size_t removed = 0;
    for (Json& library : libraries_of(doc)) {
      // The search does not stop at the first hit: items with this id are removed from each
      // library that holds them.
      removed += remove_if(list_member(library, "items"), [&](const Json& item) { return id_is(item, item_id); });
    }
    if (removed == 0) throw http::Error(404, kNoItem);
    return true;
  });
  return answer(*saved, "removed", 1);
}

http::Response batch_delete_prompt_library_items(http::Request& request, PromptLibraryStore& store) {
  const auto body = body_of<models::PromptLibraryBatchDeleteRequest>(request);
  std::set<std::string, std::less<>> ids;
  for (const std::string& id : body.ids) {
    // Empty ids are dropped and the set merges repeats, so "a", "", "a" selects one id and a list
    // of blanks is refused below.
    if (!id.empty()) ids.insert(id);
  }
  if (ids.empty()) throw http::Error(400, "没有选择提示词");
  std::size_t removed = 0;
  const auto saved = store.update([&](Json& doc) {
    for (Json& library : libraries_of(doc)) {
      removed += remove_if(list_member(library, "items"), [&](const Json& item) {
        const Json* id = value::get(item, "id");
        return id != nullptr && id->is_string() && ids.contains(id->get_ref<const std::string&>());
      });
    }
    // Unknown ids are no error here, unlike in the single delete: if nothing matches, the document
    // is still saved and the reply reports 0.
    return true;
  });
  return answer(*saved, "removed", removed);
}

http::Response add_prompt_library_category(http::Request& request, PromptLibraryStore& store) {
  const auto body = body_of<models::PromptLibraryCategoryRequest>(request);
  Json category;
  const auto saved = store.update([&](Json& doc) {
    Json* library = helpers::find_prompt_library(doc, body.library_id);
    // An unknown library does not refuse the request; the category then goes to the system
    // library.
    if (library == nullptr) library = helpers::find_prompt_library(doc, SYSTEM_PROMPT_LIBRARY_ID);
    if (library == nullptr) throw http::Error(404, kNoLibrary);
    Json& categories = list_member(*library, "categories");
    // The new id must differ from the built-in ids and from those already in this library, because
    // normalisation keeps only the first category of each id and would drop the newcomer. Stored
    // ids are compared in text form, so ones that are not strings count too.
    std::set<std::string, std::less<>> taken(prompts::PROMPT_BUILTIN_CATEGORY_IDS.begin(),
                                             prompts::PROMPT_BUILTIN_CATEGORY_IDS.end());
    for (const Json& record : categories) {
      const Json* id = value::get(record, "id");
      if (id != nullptr) taken.insert(value::text_form(*id));
    }
    std::string id;
    do {
      id = ids::prefixed("pcat_", 10);
    } while (taken.contains(id));
    category = Json{{"id", id}, {"name", helpers::sanitize_asset_name(body.name, "新分组")}};
    categories.push_back(category);
    return true;
  });
  return answer(*saved, "category", std::move(category));
}

http::Response rename_prompt_library_category(http::Request& request, PromptLibraryStore& store) {
  http::Binder binder(request);
  const std::string category_id = binder.path("category_id");
  const auto body = bound_body<models::PromptLibraryCategoryRequest>(binder);
  // With an empty fallback, a name that sanitises to nothing comes back empty and is refused
  // before the store is opened.
  const std::string name = helpers::sanitize_asset_name(body.name, "");
  if (name.empty()) throw http::Error(400, "分组名称不能为空");
  const auto saved = store.update([&](Json& doc) {
    bool found = false;
    for (Json& library : libraries_of(doc)) {
      for (Json& category : list_member(library, "categories")) {
        if (!id_is(category, category_id)) continue;
        category["name"] = name;
        // The loop goes on after a hit because libraries have their own category lists and may
        // share an id; each match is renamed.
        found = true;
      }
    }
    if (!found) throw http::Error(404, kNoCategory);
    return true;
  });
  return answer(*saved);
}

http::Response delete_prompt_library_category(http::Request& request, PromptLibraryStore& store) {
  const std::string category_id = path_of(request, "category_id");
  const auto saved = store.update([&](Json& doc) {
    bool found = false;
    for (Json& library : libraries_of(doc)) {
      Json& categories = list_member(library, "categories");
      // Libraries without the category are skipped, which also leaves their items alone.
      if (remove_if(categories, [&](const Json& category) { return id_is(category, category_id); }) == 0) continue;
      found = true;
      // The library's items of that category move to its first remaining category ("" lets the
      // normalisation store them in "custom").
      std::string fallback;
      // Runs after the removal, so the deleted category cannot be chosen. With categories a, b, c
      // and a deleted, the items of a move to b. Categories with an empty id are passed over.
      for (const Json& category : categories) {
        const Json* id = value::get(category, "id");
        if (!value::is_empty(id)) {
          fallback = value::text_form(*id);
          break;
        }
      }
      for (Json& item : list_member(library, "items")) {
        const Json* category = value::get(item, "category");
        if (category != nullptr && category->is_string() && category->get_ref<const std::string&>() == category_id) {
          item["category"] = fallback;
        }
      }
    }
    if (!found) throw http::Error(404, kNoCategory);
    return true;
  });
  return answer(*saved);
}

}  // namespace morvat::libraries
