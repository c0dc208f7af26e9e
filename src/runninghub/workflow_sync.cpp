/*
 * Overlays stored workflow configurations on the "runninghub" provider record for display, and
 * carries a saved or deleted workflow into the provider file. The display path writes nothing: it
 * reads the store and the definition, then hands both to a merge that works on a copy. The write
 * path has two layers: functions that compute a new list from a given one, or nullopt for nothing
 * to write, and wrappers that run them inside ProviderStore::update and pass the result through
 * for_saving. Entries are matched by their key's trimmed text, so an id held as a number meets the
 * same id held as text.
 */
#include "runninghub/workflow_sync.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/catalogues.hpp"
#include "core/time.hpp"
#include "core/value.hpp"
#include "providers/entries.hpp"
#include "runninghub/fields.hpp"
#include "runninghub/values.hpp"
#include "runninghub/workflow_configs.hpp"

namespace morvat::runninghub {

namespace {

bool is_runninghub_record(const Json& provider) {
  const Json* id = value::get(provider, "id");
  return id != nullptr && *id == "runninghub";
}

// Gives a copy, with [] for a missing or non-array member, so callers can loop without a check and
// change the record while they hold the list.
Json workflows_of(const Json& provider) {
  const Json* v = value::get(provider, "rh_workflows");
  return v != nullptr && v->is_array() ? *v : Json::array();
}

Json definition_of(const providers::ProviderStore& store) {
  std::optional<Json> definition = store.load_static_runninghub_provider();
  return definition ? std::move(*definition) : Json();
}

// The list as the provider file takes it: every record normalised, the RunningHub record with the
// tombstones of built-in entries it lacks.
Json for_saving(const providers::ProviderStore& store, const Json& list) {
  Json out = Json::array();
  for (const Json& record : list) {
    Json normalized = providers::normalize_provider(record, store.options());
    if (is_runninghub_record(normalized)) normalized = store.preserve_runninghub_hidden_overrides(normalized);
    out.push_back(std::move(normalized));
  }
  return out;
}

// The starting record when the list has none: only the base URL depends on the options, the apps
// come from the catalogue defaults, and rh_workflows starts empty for the caller to fill.
Json new_runninghub_record(const providers::ProviderOptions& options) {
  Json record = Json::object();
  record["id"] = "runninghub";
  record["name"] = "RunningHub";
  record["base_url"] = options.runninghub_default_base_url;
  record["protocol"] = "runninghub";
  record["image_generation_endpoint"] = "";
  record["image_edit_endpoint"] = "";
  record["enabled"] = true;
  record["primary"] = false;
  record["image_models"] = Json::array();
  record["chat_models"] = Json::array();
  record["video_models"] = Json::array();
  record["ms_loras"] = Json::array();
  record["ms_defaults_version"] = 0;
  record["rh_apps"] = catalogues::runninghub_default_apps();
  record["rh_workflows"] = Json::array();
  return record;
}

// The link test runs on the normalised field, not on the item as received; anything but an array
// gives [].
Json saved_fields(const Json* fields) {
  Json out = Json::array();
  if (fields == nullptr || !fields->is_array()) return out;
  for (const Json& item : *fields) {
    Json field = runninghub_normalize_field(item);
    if (!runninghub_is_saved_link_field(field)) out.push_back(std::move(field));
  }
  return out;
}

Json object_or_empty(const Json* v) { return v != nullptr && v->is_object() ? *v : Json::object(); }

}  // namespace

Json runninghub_provider_merged_with(const Json& definition, const Json& workflow_store, const Json& provider) {
  if (!provider.is_object() || !is_runninghub_record(provider)) return provider;
  if (!workflow_store.is_object() || workflow_store.empty()) return provider;

  Json copy = provider;
  std::vector<Json> entries;
  for (const Json& entry : workflows_of(provider)) {
    if (entry.is_object()) entries.push_back(entry);
  }
  // A key counts as hidden when one of its entries has hidden set to the boolean true; the text
  // "true" does not count. by_id keeps the last position of a repeated key, so with the key at
  // positions 0 and 3 the overlay goes to 3.
  std::set<std::string> hidden_ids;
  std::map<std::string, std::size_t> by_id;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string key = runninghub_entry_key(entries[i]);
    if (key.empty()) continue;
    const Json* hidden = value::get(entries[i], "hidden");
    if (hidden != nullptr && hidden->is_boolean() && hidden->get<bool>()) hidden_ids.insert(key);
    by_id[key] = i;
  }
  for (const auto& [key, cfg] : workflow_store.items()) {
    // Skipping hidden keys keeps a removed built-in workflow from coming back through a
    // configuration still in the store.
    if (hidden_ids.count(key) != 0 || !runninghub_workflow_config_has_payload(cfg)) continue;
    const auto found = by_id.find(key);
    const Json existing = found != by_id.end() ? entries[found->second] : Json();
    // The existing entry is passed first, so on equal updatedAt it wins over the stored
    // configuration; a built-in template with a payload beats both.
    const Json selection = runninghub_select_workflow_config_in(definition, existing, cfg, Json(key));
    Json entry = runninghub_workflow_entry_from_config(selection, existing);
    if (entry.is_null()) continue;
    if (found == by_id.end()) {
      entries.push_back(std::move(entry));
    } else {
      // Copied member by member, so what the new entry does not carry survives in the old one, and
      // the entry keeps its position.
      for (auto& [name, item] : entry.items()) entries[found->second][name] = std::move(item);
    }
  }
  Json list = Json::array();
  for (Json& entry : entries) list.push_back(std::move(entry));
  copy["rh_workflows"] = providers::normalize_runninghub_entries(list, "workflow");
  return copy;
}

Json runninghub_provider_with_workflow_store(const providers::ProviderStore& store, const WorkflowStore& workflows,
                                             const Json& provider) {
  // Checked here as well as in the merge, so that other providers cost no file read; an empty
  // store likewise skips loading the definition.
  if (!provider.is_object() || !is_runninghub_record(provider)) return provider;
  const Json stored = workflows.read_unlocked();
  if (stored.empty()) return provider;
  return runninghub_provider_merged_with(definition_of(store), stored, provider);
}

// Works on a copy of the list and gives nullopt only when cfg is not an object or its workflowId
// has an empty key; otherwise a list comes back even if every value was already the same.
std::optional<Json> runninghub_providers_with_workflow(const Json& providers_in, const Json& cfg,
                                                       const providers::ProviderOptions& options, std::int64_t now_ms) {
  if (!cfg.is_object()) return std::nullopt;
  const Json* id = value::get(cfg, "workflowId");
  const std::string key = runninghub_workflow_store_key(id != nullptr ? *id : Json());
  if (key.empty()) return std::nullopt;

  Json providers = providers_in.is_array() ? providers_in : Json::array();
  Json* record = nullptr;
  for (Json& provider : providers) {
    if (provider.is_object() && is_runninghub_record(provider)) {
      record = &provider;
      break;
    }
  }
  if (record == nullptr) {
    providers.push_back(new_runninghub_record(options));
    record = &providers.back();
  }
  Json& list = (*record)["rh_workflows"];
  if (!list.is_array()) list = Json::array();

  Json* entry = nullptr;
  // Only the first entry with the key is updated; later duplicates stay as they are.
  for (Json& item : list) {
    if (item.is_object() && runninghub_entry_key(item) == key) {
      entry = &item;
      break;
    }
  }
  const Json* title = value::get(cfg, "title");
  const Json* description = value::get(cfg, "description");
  if (entry == nullptr) {
    Json created = Json::object();
    created["id"] = key;
    created["workflowId"] = key;
    created["title"] = value::is_empty(title) ? Json(runninghub_default_workflow_title(key)) : *title;
    created["note"] = value::is_empty(description) ? Json("") : *description;
    created["thumbnail"] = "";
    created["enabled"] = true;
    list.push_back(std::move(created));
    entry = &list.back();
  }

  const Json* own_title = value::get(*entry, "title");
  const Json* mode = value::get(cfg, "optionalImageMode");
  const Json* updated = value::get(cfg, "updatedAt");
  // Gathered apart because own_title points into the entry about to be changed. The title is taken
  // from cfg, then from the entry, then from the key: "1234567890" gives "工作流 567890". An empty
  // description, by contrast, clears the note.
  Json values = Json::object();
  values["id"] = key;
  values["workflowId"] = key;
  values["title"] = !value::is_empty(title)       ? *title
                    : !value::is_empty(own_title) ? *own_title
                                                  : Json(runninghub_default_workflow_title(key));
  values["note"] = value::is_empty(description) ? Json("") : *description;
  values["fields"] = saved_fields(value::get(cfg, "fields"));
  values["workflowJson"] = object_or_empty(value::get(cfg, "workflowJson"));
  values["optionalImageMode"] = value::is_empty(mode) ? Json("prune-workflow") : *mode;
  values["raw"] = object_or_empty(value::get(cfg, "raw"));
  values["updatedAt"] = value::is_empty(updated) ? Json(now_ms) : *updated;
  // Members not gathered above, such as thumbnail and enabled, keep their values; the two lines
  // below fill them only when absent.
  for (auto& [name, item] : values.items()) (*entry)[name] = std::move(item);
  if (!entry->contains("enabled")) (*entry)["enabled"] = true;
  if (!entry->contains("thumbnail")) (*entry)["thumbnail"] = "";
  return providers;
}

std::optional<Json> runninghub_providers_without_workflow(const Json& providers_in, const Json& definition,
                                                          const Json& workflow_id) {
  const std::string key = runninghub_workflow_store_key(workflow_id);
  if (key.empty() || !providers_in.is_array()) return std::nullopt;
  Json providers = providers_in;
  bool changed = false;
  const Json static_workflow = runninghub_static_workflow_entry_in(definition, Json(key));
  for (Json& provider : providers) {
    if (!provider.is_object() || !is_runninghub_record(provider)) continue;
    const Json workflows = workflows_of(provider);
    Json removed;
    Json kept = Json::array();
    for (const Json& entry : workflows) {
      if (runninghub_entry_key(entry) == key) {
        if (removed.is_null()) removed = entry;
      } else {
        kept.push_back(entry);
      }
    }
    if (!value::is_empty(static_workflow)) {
      // The template comes first, then the first removed entry over it, and the two flags last, so
      // that an entry with enabled true cannot undo the removal.
      Json tombstone = static_workflow;
      if (removed.is_object()) {
        for (const auto& [name, item] : removed.items()) tombstone[name] = item;
      }
      tombstone["enabled"] = false;
      tombstone["hidden"] = true;
      Json normalized = providers::normalize_runninghub_entry(tombstone, "workflow");
      if (!normalized.is_null()) kept.push_back(std::move(normalized));
    }
    // Sizes alone would miss the built-in case: one entry out and one tombstone in leaves 3 of 3.
    // Without a template, 3 entries with 2 matches keep 1, which differs and counts as a change.
    if (!value::is_empty(static_workflow) || kept.size() != workflows.size()) {
      provider["rh_workflows"] = std::move(kept);
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  return providers;
}

void sync_runninghub_workflow_to_provider(const providers::ProviderStore& store, const Json& cfg) {
  const Json* id = value::get(cfg, "workflowId");
  if (!cfg.is_object() || runninghub_workflow_store_key(id != nullptr ? *id : Json()).empty()) return;
  store.update([&](const Json& providers) {
    std::optional<Json> next =
        runninghub_providers_with_workflow(providers, cfg, store.options(), timeutil::now_ms());
    return for_saving(store, next ? *next : providers);
  });
}

void remove_runninghub_workflow_from_provider(const providers::ProviderStore& store, const Json& workflow_id) {
  if (runninghub_workflow_store_key(workflow_id).empty()) return;
  const Json definition = definition_of(store);
  // Decided on a first read, so that a removal that changes nothing never rewrites the file;
  // the change itself is made again on the list read under the lock.
  if (!runninghub_providers_without_workflow(store.load_api_providers(), definition, workflow_id)) return;
  store.update([&](const Json& providers) {
    // If another writer took the workflow out between the two reads, next can be empty; the list
    // just read is then written back normalised, so that writer's change is kept.
    std::optional<Json> next = runninghub_providers_without_workflow(providers, definition, workflow_id);
    return for_saving(store, next ? *next : providers);
  });
}

}  // namespace morvat::runninghub
