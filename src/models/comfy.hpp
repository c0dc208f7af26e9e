#pragma once
// Local ComfyUI generation bodies: runs, visual fidelity, history, workflow files and servers.
#include "models/schema.hpp"

namespace morvat::models {

// POST /api/generate: one run of an API-format workflow; also built by the visual-fidelity and
// workflow-run routes.
#define MORVAT_FIELDS_GenerateRequest(X)        \
  X(prompt, Text, "")                           \
  X(width, Int, 1024)                           \
  X(height, Int, 1024)                          \
  X(workflow_json, Text, "")                    \
  X(params, Object, Empty{})                    \
  X(type, Text, "zimage")                       \
  X(client_id, Text, "")                        \
  X(convert_to_jpg, Bool, false)                \
  X(base_ref, Object, Empty{})                  \
  X(mask_ref, Object, Empty{})                  \
  X(enforce_mask_composite, Bool, false)        \
  X(workflow_params, Object, Empty{})           \
  X(reference_images, ObjectList, Empty{})
MORVAT_RECORD(GenerateRequest)

// POST /api/visual-fidelity: upscale or restore one local picture.
#define MORVAT_FIELDS_VisualFidelityRequest(X) \
  X(skill, Text, Required{})                   \
  X(source_url, Text, Required{})              \
  X(provider_mode, Text, "CLOUD")              \
  X(internal_mode, Bool, false)                \
  X(target_resolution, Text, "5.5K")           \
  X(detail_level, Text, "auto")                \
  X(denoise_level, Text, "light")              \
  X(sharpening, Text, "auto")                  \
  X(restore_level, Text, "standard")
MORVAT_RECORD(VisualFidelityRequest)

// POST /api/history/delete: the record whose timestamp (seconds) is within 0.001 of this one.
#define MORVAT_FIELDS_DeleteHistoryRequest(X) \
  X(timestamp, Number, Required{})
MORVAT_RECORD(DeleteHistoryRequest)

// One editable input of a workflow configuration.
#define MORVAT_FIELDS_WorkflowField(X)      \
  X(id, Text, Required{})                   \
  X(node, Text, "")                         \
  X(input, Text, "")                        \
  X(name, Text, "")                         \
  X(type, Text, "text")                     \
  X(default_, Any, nullptr)                 \
  X(min, Nullable<Number>, nullptr)         \
  X(max, Nullable<Number>, nullptr)         \
  X(step, Nullable<Number>, nullptr)        \
  X(options, TextList, Empty{})             \
  X(random_enabled, Bool, false)
MORVAT_RECORD(WorkflowField)

// PUT /api/workflows/{name}/config (stored whole, with every default); also WorkflowRunRequest.config.
#define MORVAT_FIELDS_WorkflowConfig(X)         \
  X(title, Text, "")                            \
  X(fields, RecordList<WorkflowField>, Empty{}) \
  X(mini_cards, Object, Empty{})
MORVAT_RECORD(WorkflowConfig)

// POST /api/workflows: a new workflow file.
#define MORVAT_FIELDS_WorkflowUploadRequest(X) \
  X(name, Text, Required{})                    \
  X(workflow, Object, Required{})
MORVAT_RECORD(WorkflowUploadRequest)

// POST /api/workflows/{name}/run: a test run with values for the configured inputs.
#define MORVAT_FIELDS_WorkflowRunRequest(X)     \
  X(fields, Object, Empty{})                    \
  X(config, Record<WorkflowConfig>, Required{}) \
  X(client_id, Text, "")
MORVAT_RECORD(WorkflowRunRequest)

// PUT /api/comfyui/instances: the server list and key (null keeps the stored key).
#define MORVAT_FIELDS_ComfyInstancesPayload(X) \
  X(instances, TextList, Empty{})              \
  X(api_key, Nullable<Text>, nullptr)
MORVAT_RECORD(ComfyInstancesPayload)

}  // namespace morvat::models
