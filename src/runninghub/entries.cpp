#include "runninghub/entries.hpp"

#include <string>
#include <string_view>

#include "core/tables.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "providers/entries.hpp"
#include "runninghub/values.hpp"
#include "runninghub/workflow_configs.hpp"

namespace morvat::runninghub {

namespace {

// The first element of the entry's list whose id (for the kind) is `id`, or nullptr.
const Json* find_entry(const Json& provider, std::string_view list, std::string_view kind, const std::string& id) {
  const Json* items = provider.is_object() ? value::get(provider, list) : nullptr;
  if (items == nullptr || !items->is_array()) return nullptr;
  for (const Json& item : *items) {
    if (providers::runninghub_entry_id(item, kind) == id) return &item;
  }
  return nullptr;
}

Json set_or(const Json& cfg, std::string_view key, Json fallback) {
  const Json* v = cfg.is_object() ? value::get(cfg, key) : nullptr;
  return value::is_empty(v) ? fallback : *v;
}

}  // namespace

Json runninghub_entry_config_from_model(const providers::ProviderStore& providers, const WorkflowStore& workflows,
                                        const Json& provider, const Json& model) {
  const std::string text(text::trim(detail::text_if_set(model)));
  const auto m = tables::runninghub_entry_model_re().match(text);
  if (!m) return nullptr;
  const std::string kind(m->group(1));
  const std::string id(text::trim(m->group(2)));
  if (id.empty()) return nullptr;

  Json out = Json::object();
  out["kind"] = kind;
  out["id"] = id;
  if (kind == "workflow") {
    const std::string key = runninghub_workflow_store_key(Json(id));
    const Json store = workflows.read();
    const Json* saved = value::get(store, key);
    Json chosen = runninghub_select_workflow_config(providers, saved != nullptr ? *saved : Json(),
                                                    runninghub_provider_workflow_config(providers, Json(key)), Json(key));
    if (!chosen.is_object()) {
      const Json* entry = find_entry(provider, "rh_workflows", "workflow", id);
      if (entry == nullptr) return nullptr;
      chosen = *entry;
    }
    out["fields"] = set_or(chosen, "fields", Json::array());
    out["optionalImageMode"] = set_or(chosen, "optionalImageMode", "prune-workflow");
    const Json* workflow = value::get(chosen, "workflowJson");
    out["workflowJson"] = workflow != nullptr && workflow->is_object() ? *workflow : Json::object();
    return out;
  }
  const Json* entry = find_entry(provider, "rh_apps", "app", id);
  if (entry == nullptr) return nullptr;
  out["fields"] = set_or(*entry, "fields", Json::array());
  out["optionalImageMode"] = "";
  out["workflowJson"] = Json::object();
  return out;
}

}  // namespace morvat::runninghub
