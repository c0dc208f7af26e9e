#pragma once
// A model id that names one of the user's saved AI apps or workflows ("app:<id>", "workflow:<id>",
// optionally "rh-" in front; case-sensitive) and the run configuration of that entry.
#include "core/json.hpp"
#include "providers/store.hpp"
#include "runninghub/workflow_store.hpp"

namespace morvat::runninghub {

// {kind, id (as the model id writes it, trimmed), fields, optionalImageMode, workflowJson}, or null
// when the model id names no saved entry (the run then treats it as a hosted model). An app is
// looked up in the entry's rh_apps; a workflow by the configuration that applies (template,
// stored, mirrored in the provider list; the store read under its lock, for the read only),
// else in the entry's rh_workflows. Enabled and hidden flags are not looked at.
Json runninghub_entry_config_from_model(const providers::ProviderStore& providers, const WorkflowStore& workflows,
                                        const Json& provider, const Json& model);

}  // namespace morvat::runninghub
