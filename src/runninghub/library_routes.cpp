/*
 * Serves the saved RunningHub workflows over HTTP: listing, reading, saving and deleting. A
 * workflow can be known to the workflow store, to the provider's own list or to both, so reads
 * hand both versions and the static definition to one selection function. Writes change the store
 * and pass a second callback that mirrors the change into the provider list. Ids from the path are
 * turned into store keys before any lookup, so the handlers agree on what names a workflow. The
 * save time keeps the two copies in order and has to grow with each save.
 */
#include "runninghub/library_routes.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "core/time.hpp"
#include "core/value.hpp"
#include "http/binding.hpp"
#include "http/error.hpp"
#include "models/cloud.hpp"
#include "models/schema.hpp"
#include "runninghub/fields.hpp"
#include "runninghub/values.hpp"
#include "runninghub/workflow_configs.hpp"
#include "runninghub/workflow_sync.hpp"

namespace morvat::runninghub {

namespace {

constexpr const char* kIdRequired = "workflowId 必填";
constexpr const char* kNotFound = "RunningHub 工作流未找到";

// An id that leaves no key is refused with 400 here, so the handlers below never look up or store
// an empty key.
std::string key_of(const std::string& workflow_id) {
  std::string key = runninghub_workflow_store_key(Json(workflow_id));
  if (key.empty()) throw http::Error(400, kIdRequired);
  return key;
}

std::string path_key(http::Request& request) {
  http::Binder binder(request);
  std::string id = binder.path("workflow_id");
  binder.finish();
  return key_of(id);
}

// Null when there is no static definition; the selection function is then called with that null.
Json definition_of(const providers::ProviderStore& store) {
  std::optional<Json> definition = store.load_static_runninghub_provider();
  return definition ? std::move(*definition) : Json();
}

// The list row leaves out the fields and the workflow itself. Its title is always text, the key if
// need be, and the sorting of the list depends on that.
Json summary(const std::string& key, const Json& cfg) {
  Json item = Json::object();
  item["workflowId"] = key;
  const std::string title = detail::member_text(cfg, "title");
  item["title"] = title.empty() ? key : title;
  const Json* fields = value::get(cfg, "fields");
  item["fieldCount"] = fields != nullptr && fields->is_array() ? fields->size() : 0;
  const Json* updated = value::get(cfg, "updatedAt");
  item["updatedAt"] = updated != nullptr ? *updated : Json();
  const Json* description = value::get(cfg, "description");
  item["description"] = value::is_empty(description) ? Json("") : *description;
  return item;
}

// 0 for a missing time or one that is no whole number. A save over such a record then compares the
// clock with 1, and the clock wins.
std::int64_t updated_at(const Json& record) {
  const Json* v = value::get(record, "updatedAt");
  return v != nullptr ? detail::whole_number(*v).value_or(0) : 0;
}

}  // namespace

// Builds the stored form of a payload without failing on a wrong type in the parts it reads
// itself: a description that is no text becomes "", a workflowJson or raw that is no object
// becomes {}, a blank title becomes the key.
Json runninghub_workflow_record(const std::string& key, const Json& payload) {
  Json fields = Json::array();
  if (const Json* items = value::get(payload, "fields"); items != nullptr && items->is_array()) {
    for (const Json& item : *items) {
      Json field = runninghub_normalize_field(item);
      // Tested on the normalised field. One whose value is the text of a link, such as ["4", 0],
      // is dropped, since that input is fed by another node and has no value to edit.
      if (!runninghub_is_saved_link_field(field)) fields.push_back(std::move(field));
    }
  }
  const std::string title(text::trim(detail::member_text(payload, "title")));
  const Json* description = value::get(payload, "description");
  const Json* workflow = value::get(payload, "workflowJson");
  const std::string mode = detail::member_text(payload, "optionalImageMode");
  const Json* raw = value::get(payload, "raw");
  Json record = Json::object();
  record["workflowId"] = key;
  record["title"] = title.empty() ? key : title;
  record["description"] = description != nullptr && description->is_string() ? *description : Json("");
  record["fields"] = std::move(fields);
  record["workflowJson"] = workflow != nullptr && workflow->is_object() ? *workflow : Json::object();
  record["optionalImageMode"] = mode.empty() ? std::string("prune-workflow") : mode;
  record["raw"] = raw != nullptr && raw->is_object() ? *raw : Json::object();
  // A placeholder: saving sets the real time while it holds the store, where the time of the
  // replaced record is known.
  record["updatedAt"] = 0;
  return record;
}

http::Response list_runninghub_workflows(http::Request&, const Library& library) {
  const Json store = library.workflows.read();
  // The working map, in store order; provider-only workflows join at the end.
  std::vector<std::pair<std::string, Json>> working;
  for (const auto& [key, cfg] : store.items()) {
    // Entries that are no objects cannot be summarised and are left out.
    if (cfg.is_object()) working.emplace_back(key, cfg);
  }
  const auto find = [&working](const std::string& key) {
    return std::find_if(working.begin(), working.end(), [&key](const auto& e) { return e.first == key; });
  };
  // One read of the provider list and of the definition serves every workflow.
  const Json providers = library.providers.load_api_providers();
  const Json definition = definition_of(library.providers);
  for (const Json& provider : providers) {
    const Json* id = value::get(provider, "id");
    // Workflows of other providers do not belong in this list.
    if (id == nullptr || *id != "runninghub") continue;
    const Json* entries = value::get(provider, "rh_workflows");
    if (entries == nullptr || !entries->is_array()) continue;
    for (const Json& entry : *entries) {
      const std::string key = runninghub_entry_key(entry);
      if (key.empty()) continue;
      const Json provider_cfg = runninghub_provider_workflow_config_in(providers, Json(key));
      if (provider_cfg.is_null()) continue;
      // Searched anew for each entry, because an append may move the vector's elements and
      // invalidate earlier iterators. It also keeps rows unique: a key listed twice by the
      // provider finds the row made the first time and replaces it.
      auto it = find(key);
      const Json current = it != working.end() ? it->second : Json();
      // `current` is null for a workflow known to the provider alone, so the choice is then
      // between its entry and the definition.
      Json chosen = runninghub_select_workflow_config_in(definition, current, provider_cfg, Json(key));
      if (it != working.end()) {
        it->second = std::move(chosen);
      } else {
        working.emplace_back(key, std::move(chosen));
      }
    }
  }
  // Collected in a vector for sorting and turned into a JSON list afterwards. The sort is stable,
  // so rows with equal titles keep store order, with the appended ones behind.
  std::vector<Json> items;
  for (const auto& [key, cfg] : working) {
    if (cfg.is_object()) items.push_back(summary(key, cfg));
  }
  // UTF-8 byte order is code point order.
  std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
    // get_ref throws on anything but text, which summary() rules out for the title.
    return a["title"].get_ref<const std::string&>() < b["title"].get_ref<const std::string&>();
  });
  Json list = Json::array();
  for (Json& item : items) list.push_back(std::move(item));
  return http::Response::json(Json{{"workflows", std::move(list)}});
}

http::Response get_runninghub_workflow(http::Request& request, const Library& library) {
  const std::string key = path_key(request);
  const Json store = library.workflows.read();
  const auto it = store.find(key);
  // Null when the store lacks the key. That is no error yet, as the provider list or the
  // definition may still supply the workflow.
  const Json stored = it != store.end() ? *it : Json();
  const Json provider_cfg = runninghub_provider_workflow_config(library.providers, Json(key));
  Json chosen = runninghub_select_workflow_config_in(definition_of(library.providers), stored, provider_cfg, Json(key));
  // 404 only when the selection yields no object from all three sources.
  if (!chosen.is_object()) throw http::Error(404, kNotFound);
  return http::Response::json(Json{{"workflow", std::move(chosen)}});
}

http::Response save_runninghub_workflow(http::Request& request, const Library& library) {
  http::Binder binder(request);
  const std::string id = binder.path("workflow_id");
  std::optional<models::RunningHubWorkflowConfig> body =
      binder.body<models::RunningHubWorkflowConfig>(models::validator<models::RunningHubWorkflowConfig>(models::Limits{}));
  binder.finish();
  const std::string key = key_of(id);
  // Built before the store is taken, so that only the time stamp and the assignment happen inside
  // the update.
  Json record = runninghub_workflow_record(key, models::to_json(*body));
  library.workflows.update([&](Json& store) {
    // Later than the record it replaces, even within one millisecond: the provider entry must
    // never look newer than the store.
    std::int64_t now = timeutil::now_ms();
    // With 1000 stored and the clock at 1000, or set back to 900, the new time is 1001.
    if (const auto it = store.find(key); it != store.end()) now = std::max(now, updated_at(*it) + 1);
    record["updatedAt"] = now;
    // Copied, not moved: the mirror callback and the reply below still need the record, with the
    // time just set.
    store[key] = record;
    return true;
  }, [&] { sync_runninghub_workflow_to_provider(library.providers, record); });
  return http::Response::json(Json{{"success", true}, {"workflow", std::move(record)}});
}

http::Response delete_runninghub_workflow(http::Request& request, const Library& library) {
  const std::string key = path_key(request);
  // Looked up before the store's lock is taken, which is held for the change and its mirror only.
  const bool provider_knows = !runninghub_provider_workflow_config(library.providers, Json(key)).is_null();
  library.workflows.update([&](Json& store) {
    const auto it = store.find(key);
    // Thrown before anything is changed. A workflow known to only one side can still be deleted.
    if (it == store.end() && !provider_knows) throw http::Error(404, kNotFound);
    // For a workflow only the provider knows there is nothing to erase here, and the mirror
    // callback does the removal.
    if (it != store.end()) store.erase(it);
    return true;
  }, [&] { remove_runninghub_workflow_from_provider(library.providers, Json(key)); });
  return http::Response::json(Json{{"success", true}});
}

}  // namespace morvat::runninghub
