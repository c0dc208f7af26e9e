/*
 * Describes each chat and canvas request body as a list macro, which MORVAT_RECORD then picks up
 * by the record's name. An X entry gives a field's name, its type and either a default or
 * Required{}, followed by length checks where needed, so a field is added or changed in one place.
 * Lists and objects default to Empty{}, and Nullable fields to nullptr, which keeps "not given"
 * apart from an empty or false value. Order matters: SmartCanvasGroupExportItem is declared before
 * the request that holds a RecordList of it, and AIReference has to come from an included header.
 */
#pragma once
// Chat and canvas bodies.
#include "models/generation.hpp"
#include "models/schema.hpp"

namespace morvat::models {

// POST /api/chat, /api/chat/agent and /api/chat/stream: one chat turn (an empty message is allowed).
#define MORVAT_FIELDS_ChatRequest(X)                                 \
  X(conversation_id, Text, "")                                       \
  X(message, Text, Required{}, max_len(&Limits::llm_message_max_length)) \
  X(model, Text, "")                                                 \
  X(image_model, Text, "")                                           \
  X(image_provider, Text, "")                                        \
  X(mode, Text, "chat")                                              \
  X(size, Text, "1024x1024")                                         \
  X(aspect_ratio, Text, "")                                          \
  X(quality, Text, "auto")                                           \
  X(reference_images, RecordList<AIReference>, Empty{})             \
  X(provider, Text, "comfly")                                        \
  X(ms_model, Text, "")                                              \
  X(prompt_mode, Text, "")                                           \
  X(expert_mode, Bool, false)                                        \
  X(workflow_params, Object, Empty{})                                \
  X(upscale_denoise, Nullable<Number>, nullptr)
// The list macro must be named MORVAT_FIELDS_ plus the record's name. `message` is the one
// required field; it has no min_len, so "" passes here, while CanvasLLMRequest refuses it with
// min_len(1). max_len gets a pointer to a Limits member instead of a number, so the bound is not
// fixed in this list. A body with only a message means mode "chat", size "1024x1024" and provider
// "comfly". Inside a list each line but the last needs its backslash, and a "//" comment there
// would swallow the fields after it, because lines are joined before comments are removed.
MORVAT_RECORD(ChatRequest)

// POST /api/canvas-llm: one stateless call of a canvas language-model node.
#define MORVAT_FIELDS_CanvasLLMRequest(X)                                         \
  X(message, Text, Required{}, min_len(1), max_len(&Limits::llm_message_max_length)) \
  X(system_prompt, Text, "")                                                      \
  X(model, Text, "")                                                              \
  X(messages, ObjectList, Empty{})                                                \
  X(provider, Text, "comfly")                                                     \
  X(ms_model, Text, "")                                                           \
  X(images, TextList, Empty{})                                                    \
  X(videos, TextList, Empty{})
MORVAT_RECORD(CanvasLLMRequest)

// POST /api/conversations.
#define MORVAT_FIELDS_ConversationCreateRequest(X) \
  X(title, Text, "新对话")
MORVAT_RECORD(ConversationCreateRequest)

// POST /api/canvases.
#define MORVAT_FIELDS_CanvasCreateRequest(X) \
  X(title, Text, "未命名画布")               \
  X(icon, Text, "🧩")                        \
  X(kind, Text, "classic")
MORVAT_RECORD(CanvasCreateRequest)

// POST /api/canvases/{canvas_id}/meta: none leaves that property as it is.
#define MORVAT_FIELDS_CanvasMetaUpdate(X) \
  X(title, Nullable<Text>, nullptr)       \
  X(icon, Nullable<Text>, nullptr)        \
  X(owner, Nullable<Text>, nullptr)       \
  X(color, Nullable<Text>, nullptr)       \
  X(pinned, Nullable<Bool>, nullptr)
MORVAT_RECORD(CanvasMetaUpdate)

// PUT /api/canvases/{canvas_id}: a full save.
#define MORVAT_FIELDS_CanvasSaveRequest(X) \
  X(title, Text, "未命名画布")             \
  X(icon, Text, "🧩")                      \
  X(nodes, ObjectList, Empty{})            \
  X(connections, ObjectList, Empty{})      \
  X(viewport, Object, Empty{})             \
  X(logs, ObjectList, Empty{})             \
  X(settings, Object, Empty{})             \
  X(client_id, Text, "")                   \
  X(base_updated_at, Int, 0)
MORVAT_RECORD(CanvasSaveRequest)

// POST /api/canvas-assets/check.
#define MORVAT_FIELDS_CanvasAssetCheckRequest(X) \
  X(urls, TextList, Empty{})
MORVAT_RECORD(CanvasAssetCheckRequest)

// POST /api/canvas-assets/download: a ZIP of canvas media (items win over urls).
#define MORVAT_FIELDS_CanvasAssetDownloadRequest(X) \
  X(urls, TextList, Empty{})                        \
  X(items, ObjectList, Empty{})                     \
  X(filename, Text, "canvas-output-images.zip")
MORVAT_RECORD(CanvasAssetDownloadRequest)

// POST /api/canvas-workflows/export and /export-to-library.
#define MORVAT_FIELDS_CanvasWorkflowExportRequest(X) \
  X(nodes, ObjectList, Empty{})                      \
  X(connections, ObjectList, Empty{})                \
  X(filename, Text, "canvas-workflow.zip")           \
  X(include_resources, Bool, true)                   \
  X(library_id, Text, "")                            \
  X(category_id, Text, "")                           \
  X(name, Text, "")
MORVAT_RECORD(CanvasWorkflowExportRequest)

// One node of a smart-canvas group export.
#define MORVAT_FIELDS_SmartCanvasGroupExportItem(X) \
  X(kind, Text, "")                                 \
  X(url, Text, "")                                  \
  X(text, Text, "")                                 \
  X(name, Text, "")
MORVAT_RECORD(SmartCanvasGroupExportItem)

// POST /api/smart-canvas/group-export.
#define MORVAT_FIELDS_SmartCanvasGroupExportRequest(X)        \
  X(folder, Text, "")                                         \
  X(group_name, Text, "group")                                \
  X(items, RecordList<SmartCanvasGroupExportItem>, Empty{})
MORVAT_RECORD(SmartCanvasGroupExportRequest)

}  // namespace morvat::models
