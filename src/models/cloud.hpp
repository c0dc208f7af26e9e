#pragma once
// Cloud service bodies: ModelScope generation, temporary file hosts, RunningHub (camelCase keys,
// as RunningHub has them) and the Jimeng tool.
#include "models/schema.hpp"

namespace morvat::models {

// POST /api/angle/generate and POST /generate: one ModelScope image task.
#define MORVAT_FIELDS_CloudGenRequest(X) \
  X(prompt, Text, Required{})            \
  X(api_key, Text, "")                   \
  X(model, Text, "")                     \
  X(resolution, Text, "1024x1024")       \
  X(type, Text, "zimage")                \
  X(image_urls, TextList, Empty{})       \
  X(loras, Any, nullptr)                 \
  X(client_id, Nullable<Text>, nullptr)
MORVAT_RECORD(CloudGenRequest)

// POST /api/angle/poll_status: resume polling a ModelScope task.
#define MORVAT_FIELDS_CloudPollRequest(X) \
  X(task_id, Text, Required{})            \
  X(api_key, Text, "")                    \
  X(client_id, Nullable<Text>, nullptr)
MORVAT_RECORD(CloudPollRequest)

// POST /api/ms/generate: one ModelScope image task, optionally from references.
#define MORVAT_FIELDS_MsGenerateRequest(X)            \
  X(prompt, Text, Required{})                         \
  X(api_key, Text, "")                                \
  X(model, Text, "black-forest-labs/FLUX.2-klein-9B") \
  X(image_urls, TextList, Empty{})                    \
  X(width, Int, 0)                                    \
  X(height, Int, 0)                                   \
  X(size, Text, "")                                   \
  X(loras, Any, nullptr)                              \
  X(client_id, Nullable<Text>, nullptr)
MORVAT_RECORD(MsGenerateRequest)

// POST /api/temp-sh/upload: one local medium onto a temporary file host.
#define MORVAT_FIELDS_TempShUploadRequest(X) \
  X(url, Text, "")
MORVAT_RECORD(TempShUploadRequest)

// POST /api/cloud-video/upload: the same with a choice of host.
#define MORVAT_FIELDS_CloudVideoUploadRequest(X) \
  X(url, Text, "")                               \
  X(service, Text, "auto")
MORVAT_RECORD(CloudVideoUploadRequest)

// POST /api/runninghub/submit: run an AI app once.
#define MORVAT_FIELDS_RunningHubSubmitRequest(X) \
  X(webappId, Text, "")                          \
  X(nodeInfoList, ObjectList, Empty{})           \
  X(instanceType, Text, "")                      \
  X(useWallet, Bool, false)
MORVAT_RECORD(RunningHubSubmitRequest)

// POST /api/runninghub/workflow-submit: run a workflow once.
#define MORVAT_FIELDS_RunningHubWorkflowSubmitRequest(X) \
  X(workflowId, Text, "")                                \
  X(nodeInfoList, ObjectList, Empty{})                   \
  X(workflow, Any, nullptr)                              \
  X(useWallet, Bool, false)
MORVAT_RECORD(RunningHubWorkflowSubmitRequest)

// POST /api/runninghub/upload-asset: one medium as a task input.
#define MORVAT_FIELDS_RunningHubUploadAssetRequest(X) \
  X(url, Text, "")                                    \
  X(useWallet, Bool, false)
MORVAT_RECORD(RunningHubUploadAssetRequest)

// One configurable input of a saved RunningHub workflow or AI app.
#define MORVAT_FIELDS_RunningHubWorkflowConfigField(X) \
  X(id, Text, "")                                      \
  X(nodeId, Text, "")                                  \
  X(fieldName, Text, "")                               \
  X(fieldValue, Text, "")                              \
  X(fieldType, Text, "TEXT")                           \
  X(label, Text, "")                                   \
  X(enabled, Bool, true)                               \
  X(sourceFromUpstream, Bool, true)                    \
  X(group, Text, "")                                   \
  X(note, Text, "")                                    \
  X(options, TextList, Empty{})                        \
  X(random_enabled, Bool, false)                       \
  X(min, Any, "")                                      \
  X(max, Any, "")                                      \
  X(step, Any, "")                                     \
  X(imageOrder, Int, 0)                                \
  X(required, Bool, false)
MORVAT_RECORD(RunningHubWorkflowConfigField)

// POST /api/runninghub/workflows/fetch and PUT /api/runninghub/workflows/{workflow_id}; also
// the stored form of a saved workflow.
#define MORVAT_FIELDS_RunningHubWorkflowConfig(X)                 \
  X(workflowId, Text, "")                                         \
  X(title, Text, "")                                              \
  X(description, Text, "")                                        \
  X(fields, RecordList<RunningHubWorkflowConfigField>, Empty{})  \
  X(workflowJson, Object, Empty{})                                \
  X(optionalImageMode, Text, "prune-workflow")                    \
  X(raw, Object, Empty{})
MORVAT_RECORD(RunningHubWorkflowConfig)

// POST /api/jimeng/help: help text of one sub-command (empty: the tool's general help).
#define MORVAT_FIELDS_JimengHelpRequest(X) \
  X(command, Text, "")
MORVAT_RECORD(JimengHelpRequest)

// POST /api/jimeng/query-media: the outputs of a queued Jimeng task.
#define MORVAT_FIELDS_JimengQueryMediaRequest(X) \
  X(submit_id, Text, "")                         \
  X(kind, Text, "image")
MORVAT_RECORD(JimengQueryMediaRequest)

}  // namespace morvat::models
