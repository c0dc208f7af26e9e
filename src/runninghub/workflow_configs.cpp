/*
 * Converts RunningHub workflows between the entries kept in provider lists and the configs used
 * for a run, and picks the config that applies. Candidates are a static template, the provider's
 * entry and a local config. The functions ending in _in work on JSON already loaded, while their
 * namesakes load it from the provider store and delegate. Workflows are matched by the store key
 * of their id, and a null result means that nothing usable was found.
 */
#include "runninghub/workflow_configs.hpp"

#include "core/text.hpp"
#include "core/value.hpp"
#include "providers/entries.hpp"
#include "runninghub/fields.hpp"
#include "runninghub/values.hpp"
#include "runninghub/workflow_store.hpp"

namespace morvat::runninghub {

namespace {

// The fallback is static because a reference is returned; otherwise the reference leads into
// `obj`, which must outlive the loop over it.
const Json& list_or_empty(const Json& obj, std::string_view key) {
  static const Json kEmpty = Json::array();
  const Json* v = value::get(obj, key);
  return v != nullptr && v->is_array() ? *v : kEmpty;
}

Json object_or_empty(const Json* v) { return v != nullptr && v->is_object() ? *v : Json::object(); }

// A missing or unreadable time counts as 0, the oldest; a text holding an integer is read as that
// number.
std::int64_t time_of(const Json& cfg) {
  const Json* v = value::get(cfg, "updatedAt");
  if (value::is_empty(v)) return 0;
  return detail::whole_number(*v).value_or(0);
}

// Without a static provider this is null, which the lookups treat like a definition that lists no
// workflows.
Json definition_of(const providers::ProviderStore& store) {
  std::optional<Json> definition = store.load_static_runninghub_provider();
  return definition ? std::move(*definition) : Json();
}

}  // namespace

// An empty workflowId ("" or 0) falls back to id. Lookups compare this key with one made by the
// same store-key function, so both sides have the same form.
std::string runninghub_entry_key(const Json& entry) {
  const Json* id = value::get(entry, "workflowId");
  if (value::is_empty(id)) id = value::get(entry, "id");
  return runninghub_workflow_store_key(id != nullptr ? *id : Json());
}

// Counts code points, not bytes, so no character is cut in half. "1234567890" gives "工作流 567890";
// a key of six or fewer is shown whole.
std::string runninghub_default_workflow_title(const std::string& key) {
  const std::size_t n = text::cp_length(key);
  return "工作流 " + (n > 6 ? text::cp_slice(key, n - 6, 6) : key);
}

Json runninghub_config_from_entry(const Json& entry, std::string_view source) {
  const std::string key = runninghub_entry_key(entry);
  Json fields = Json::array();
  for (const Json& item : list_or_empty(entry, "fields")) {
    Json field = runninghub_normalize_field(item);
    // The link test is applied to the normalized field, so normalizing has to come first.
    if (!runninghub_is_saved_link_field(field)) fields.push_back(std::move(field));
  }
  const Json* title = value::get(entry, "title");
  // An entry's `note` is a config's `description`; runninghub_workflow_entry_from_config maps it
  // back.
  const Json* description = detail::first_set(entry, {"note", "description"});
  const Json* mode = value::get(entry, "optionalImageMode");
  const Json* updated = value::get(entry, "updatedAt");
  Json cfg = Json::object();
  cfg["workflowId"] = key;
  cfg["title"] = value::is_empty(title) ? Json(key) : *title;
  cfg["description"] = description != nullptr ? *description : Json("");
  cfg["fields"] = std::move(fields);
  cfg["workflowJson"] = object_or_empty(value::get(entry, "workflowJson"));
  cfg["optionalImageMode"] = value::is_empty(mode) ? Json("prune-workflow") : *mode;
  cfg["raw"] = object_or_empty(value::get(entry, "raw"));
  // The time is kept in the type it came in; time_of makes a number of it when two configs are
  // compared.
  cfg["updatedAt"] = value::is_empty(updated) ? Json(0) : *updated;
  cfg["source"] = source;
  return cfg;
}

Json runninghub_static_workflow_entry_in(const Json& definition, const Json& workflow_id) {
  const std::string key = runninghub_workflow_store_key(workflow_id);
  // Without this an empty id would match the first entry whose own key is empty too.
  if (key.empty()) return nullptr;
  for (const Json& entry : list_or_empty(definition, "rh_workflows")) {
    if (runninghub_entry_key(entry) == key) return entry;
  }
  return nullptr;
}

Json runninghub_static_workflow_config_in(const Json& definition, const Json& workflow_id) {
  const Json entry = runninghub_static_workflow_entry_in(definition, workflow_id);
  if (!entry.is_object()) return nullptr;
  Json cfg = runninghub_config_from_entry(entry, "static_template");
  // A template without payload counts as no template, so the selection below falls back to the
  // local or provider config.
  return runninghub_workflow_config_has_payload(cfg) ? cfg : Json();
}

// A usable template wins over both configs, but only when at least one of them exists; with
// neither, the result is null even if the definition has a template.
Json runninghub_select_workflow_config_in(const Json& definition, const Json& local_cfg, const Json& provider_cfg,
                                          const Json& workflow_id) {
  const bool local = local_cfg.is_object();
  const bool provider = provider_cfg.is_object();
  if (local || provider) {
    Json templated = runninghub_static_workflow_config_in(definition, workflow_id);
    if (!templated.is_null()) return templated;
  }
  // The provider's config must be strictly newer: 200 against 100 picks it, while equal times, or
  // two unreadable ones, keep the local config.
  if (local && provider) return time_of(provider_cfg) > time_of(local_cfg) ? provider_cfg : local_cfg;
  if (local) return local_cfg;
  if (provider) return provider_cfg;
  return nullptr;
}

Json runninghub_static_workflow_entry(const providers::ProviderStore& store, const Json& workflow_id) {
  // An empty key ends the call before the definition is loaded from the store.
  if (runninghub_workflow_store_key(workflow_id).empty()) return nullptr;
  return runninghub_static_workflow_entry_in(definition_of(store), workflow_id);
}

Json runninghub_static_workflow_config(const providers::ProviderStore& store, const Json& workflow_id) {
  if (runninghub_workflow_store_key(workflow_id).empty()) return nullptr;
  return runninghub_static_workflow_config_in(definition_of(store), workflow_id);
}

Json runninghub_select_workflow_config(const providers::ProviderStore& store, const Json& local_cfg,
                                       const Json& provider_cfg, const Json& workflow_id) {
  return runninghub_select_workflow_config_in(definition_of(store), local_cfg, provider_cfg, workflow_id);
}

Json runninghub_provider_workflow_config(const providers::ProviderStore& store, const Json& workflow_id) {
  if (runninghub_workflow_store_key(workflow_id).empty()) return nullptr;
  return runninghub_provider_workflow_config_in(store.load_api_providers(), workflow_id);
}

Json runninghub_provider_workflow_config_in(const Json& providers, const Json& workflow_id) {
  const std::string key = runninghub_workflow_store_key(workflow_id);
  if (key.empty() || !providers.is_array()) return nullptr;
  for (const Json& provider : providers) {
    const Json* id = value::get(provider, "id");
    if (id == nullptr || *id != "runninghub") continue;
    for (const Json& entry : list_or_empty(provider, "rh_workflows")) {
      if (runninghub_entry_key(entry) != key) continue;
      Json cfg = runninghub_config_from_entry(entry, "api_providers");
      // The first entry with the key decides: if it has no payload the result is null, and later
      // entries are not tried.
      return runninghub_workflow_config_has_payload(cfg) ? cfg : Json();
    }
    // The search ends with the first provider whose id is "runninghub", even when it does not list
    // the workflow.
    return nullptr;
  }
  return nullptr;
}

// Merges a config over an existing entry, member by member, and gives null when neither yields a
// key. Either argument may be something other than an object and then counts as empty.
Json runninghub_workflow_entry_from_config(const Json& cfg_in, const Json& fallback_in) {
  const Json empty = Json::object();
  const Json& cfg = cfg_in.is_object() ? cfg_in : empty;
  const Json& fallback = fallback_in.is_object() ? fallback_in : empty;
  const Json* key_source = detail::first_set(cfg, {"workflowId"});
  if (key_source == nullptr) key_source = detail::first_set(fallback, {"workflowId", "id"});
  const std::string key = runninghub_workflow_store_key(key_source != nullptr ? *key_source : Json());
  if (key.empty()) return nullptr;

  // Picks by emptiness, not presence: a config title of "" or a `fields` of [] lets the fallback's
  // value through.
  const auto first = [](const Json* a, const Json* b) { return !value::is_empty(a) ? a : (!value::is_empty(b) ? b : nullptr); };
  const auto workflow_object = [&](std::string_view member) {
    const Json* own = value::get(cfg, member);
    // Here the type decides instead: the config's own object is kept even when it is {}, and the
    // fallback is used only when the config has no object.
    if (own != nullptr && own->is_object()) return *own;
    const Json* other = value::get(fallback, member);
    return !value::is_empty(other) ? *other : Json::object();
  };
  const Json* title = first(value::get(cfg, "title"), detail::first_set(fallback, {"title", "name"}));
  const Json* note = first(value::get(cfg, "description"), detail::first_set(fallback, {"note", "description"}));
  // The thumbnail and the enabled flag are read from the fallback alone; the config has no say in
  // them.
  const Json* thumbnail = value::get(fallback, "thumbnail");
  const Json* enabled = value::get(fallback, "enabled");
  const Json* fields = first(value::get(cfg, "fields"), value::get(fallback, "fields"));
  const Json* mode = first(value::get(cfg, "optionalImageMode"), value::get(fallback, "optionalImageMode"));
  const Json* updated = first(value::get(cfg, "updatedAt"), value::get(fallback, "updatedAt"));

  Json record = Json::object();
  record["id"] = key;
  record["workflowId"] = key;
  record["title"] = title != nullptr ? *title : Json(runninghub_default_workflow_title(key));
  record["note"] = note != nullptr ? *note : Json("");
  record["thumbnail"] = value::is_empty(thumbnail) ? Json("") : *thumbnail;
  // Tested for presence, because false is an empty value and an emptiness test would switch a
  // disabled workflow back on.
  record["enabled"] = enabled != nullptr ? *enabled : Json(true);
  record["fields"] = fields != nullptr ? *fields : Json::array();
  record["workflowJson"] = workflow_object("workflowJson");
  record["optionalImageMode"] = mode != nullptr ? *mode : Json("prune-workflow");
  record["raw"] = workflow_object("raw");
  record["updatedAt"] = updated != nullptr ? *updated : Json(0);
  // The merged record passes through the providers' own normalizing last, so the returned entry is
  // its result and not the record as built here.
  return providers::normalize_runninghub_entry(record, "workflow");
}

}  // namespace morvat::runninghub
