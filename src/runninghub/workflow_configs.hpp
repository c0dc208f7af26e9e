#pragma once
// Where a RunningHub workflow's configuration comes from: a built-in template (the workflows of
// the RunningHub definition shipped in the program folder), the workflow's entry in the
// "runninghub" provider record, or the workflow store; which of them applies; and the provider
// entry made from a configuration. Every call reads the files anew and takes no lock.
//
// Keys: runninghub_workflow_store_key of an id; an entry's key is that of its workflowId, else of
// its id. Configurations built here carry `source` ("static_template" or "api_providers").
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "providers/store.hpp"

namespace morvat::runninghub {

// The key of an entry (workflowId, else id).
std::string runninghub_entry_key(const Json& entry);

// The title of an entry without one: "工作流 " and the key's last six characters.
std::string runninghub_default_workflow_title(const std::string& key);

// The configuration of an entry {workflowId, title, description, fields, workflowJson,
// optionalImageMode, raw, updatedAt, source}; its fields normalised, saved node links left out.
// Throws InvalidFieldValue for a field that does not normalise.
Json runninghub_config_from_entry(const Json& entry, std::string_view source);

// The built-in template entry of the workflow as it is, or null.
Json runninghub_static_workflow_entry(const providers::ProviderStore& store, const Json& workflow_id);
// Its configuration when it has a payload, or null.
Json runninghub_static_workflow_config(const providers::ProviderStore& store, const Json& workflow_id);
// The configuration of the workflow's entry in the "runninghub" record of the provider list when
// it has a payload, or null.
Json runninghub_provider_workflow_config(const providers::ProviderStore& store, const Json& workflow_id);

// A normalised workflow entry for the provider list made from `cfg`, completed by `fallback` (the
// entry it replaces: its thumbnail and enabled survive); null when no key can be formed.
Json runninghub_workflow_entry_from_config(const Json& cfg, const Json& fallback = Json());

// The configuration that applies: the template's when there is one and at least one candidate is
// a record; else the later of the two records by updatedAt (the first on equal times); else the
// only record; else null.
Json runninghub_select_workflow_config(const providers::ProviderStore& store, const Json& local_cfg,
                                       const Json& provider_cfg, const Json& workflow_id = Json(""));

// The same with the built-in definition already read (null when there is none), for callers that
// select many times in one go.
Json runninghub_provider_workflow_config_in(const Json& providers, const Json& workflow_id);
Json runninghub_static_workflow_entry_in(const Json& definition, const Json& workflow_id);
Json runninghub_static_workflow_config_in(const Json& definition, const Json& workflow_id);
Json runninghub_select_workflow_config_in(const Json& definition, const Json& local_cfg, const Json& provider_cfg,
                                          const Json& workflow_id);

}  // namespace morvat::runninghub
