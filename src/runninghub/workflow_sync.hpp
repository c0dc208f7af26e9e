#pragma once
// The workflow store kept in step with the "runninghub" record of the provider list: a merged copy
// of the record for display, one configuration written into its entry of the provider file, and a
// workflow taken out of it (a built-in one leaves a hidden, disabled tombstone so that it stays
// removed). The provider file is changed in one read-change-write under its own lock
// (ProviderStore::update); the save and delete routes call these inside their workflow store
// update (that lock first), so a failed mirror takes the store's change back.
#include <cstdint>
#include <optional>

#include "core/json.hpp"
#include "providers/options.hpp"
#include "providers/store.hpp"
#include "runninghub/workflow_store.hpp"

namespace morvat::runninghub {

// A copy of the "runninghub" record with the stored configurations merged into its rh_workflows
// (its own entries first, updated where a configuration applies, then one entry per stored
// configuration with a payload, in store order; hidden entries are never overlaid). Any other
// value, and any record while the store is empty, comes back unchanged. Reads the store without
// its lock and writes nothing.
Json runninghub_provider_with_workflow_store(const providers::ProviderStore& store, const WorkflowStore& workflows,
                                             const Json& provider);
// The same with the built-in definition (null: none) and the store's content given.
Json runninghub_provider_merged_with(const Json& definition, const Json& workflow_store, const Json& provider);

// Writes the configuration (an object with a non-empty workflowId) into its entry of the
// "runninghub" record of the provider file, creating the record or the entry when missing.
void sync_runninghub_workflow_to_provider(const providers::ProviderStore& store, const Json& cfg);
// Takes every entry of the workflow out of the "runninghub" record of the provider file; a
// built-in workflow leaves a tombstone. Writes nothing when nothing changes.
void remove_runninghub_workflow_from_provider(const providers::ProviderStore& store, const Json& workflow_id);

// The two changes on a loaded provider list: the list to write, or nullopt when there is nothing
// to write. `now_ms` stamps a configuration without updatedAt.
std::optional<Json> runninghub_providers_with_workflow(const Json& providers, const Json& cfg,
                                                       const providers::ProviderOptions& options, std::int64_t now_ms);
std::optional<Json> runninghub_providers_without_workflow(const Json& providers, const Json& definition,
                                                          const Json& workflow_id);

}  // namespace morvat::runninghub
