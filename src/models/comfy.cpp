/*
 * Supplies the definitions for the ComfyUI records declared in the header.
 */
#include "models/comfy.hpp"

#include "models/schema_impl.hpp"

namespace morvat::models {

// WorkflowRunRequest nests WorkflowConfig, which in turn holds a list of WorkflowField.
MORVAT_RECORD_DEFINE(GenerateRequest)
MORVAT_RECORD_DEFINE(VisualFidelityRequest)
MORVAT_RECORD_DEFINE(DeleteHistoryRequest)
MORVAT_RECORD_DEFINE(WorkflowField)
MORVAT_RECORD_DEFINE(WorkflowConfig)
MORVAT_RECORD_DEFINE(WorkflowUploadRequest)
MORVAT_RECORD_DEFINE(WorkflowRunRequest)
MORVAT_RECORD_DEFINE(ComfyInstancesPayload)

}  // namespace morvat::models
