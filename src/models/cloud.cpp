/*
 * Expands the definition macro for the cloud service records, whose field lists stay in the
 * header.
 */
#include "models/cloud.hpp"

#include "models/schema_impl.hpp"

namespace morvat::models {

// These names match the header's MORVAT_RECORD lines one for one, so add or rename a record in
// both.
MORVAT_RECORD_DEFINE(CloudGenRequest)
MORVAT_RECORD_DEFINE(CloudPollRequest)
MORVAT_RECORD_DEFINE(MsGenerateRequest)
MORVAT_RECORD_DEFINE(TempShUploadRequest)
MORVAT_RECORD_DEFINE(CloudVideoUploadRequest)
MORVAT_RECORD_DEFINE(RunningHubSubmitRequest)
MORVAT_RECORD_DEFINE(RunningHubWorkflowSubmitRequest)
MORVAT_RECORD_DEFINE(RunningHubUploadAssetRequest)
MORVAT_RECORD_DEFINE(RunningHubWorkflowConfigField)
MORVAT_RECORD_DEFINE(RunningHubWorkflowConfig)
MORVAT_RECORD_DEFINE(JimengHelpRequest)
MORVAT_RECORD_DEFINE(JimengQueryMediaRequest)

}  // namespace morvat::models
