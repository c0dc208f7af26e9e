/*
 * Describes each generation body as a field list macro that takes another macro X, then hands the
 * record name to MORVAT_RECORD to declare it. An X entry gives the field name, its type, its
 * default or Required{}, and optionally length bounds, so a field is added or changed in one
 * place. Both prompt maxima refer to members of Limits instead of numbers, while task_id has its
 * bound written in: a length of 240 fits and 241 does not. Pictures travel as AIReference records,
 * but the videos and audios of a canvas video are plain text lists.
 */
#pragma once
// Online image and video generation bodies, and the reference item shared with chat.
#include "models/schema.hpp"

namespace morvat::models {

// One reference medium (picture, mask, video or audio clip); routes skip items with an empty url.
#define MORVAT_FIELDS_AIReference(X) \
  X(url, Text, "")                   \
  X(name, Text, "")                  \
  X(role, Text, "")                  \
  X(kind, Text, "")                  \
  X(mime, Text, "")
// Keep this declaration above the other records: OnlineImageRequest, PromptPreviewRequest and
// CanvasVideoRequest use RecordList<AIReference>, and the type has to be known when their lists
// are expanded. No field is Required and each defaults to empty text, so an item giving only a url
// leaves name, role, kind and mime empty. When extending a list, end every line but the last with
// a backslash, and put no line comment inside it, since the joined lines after it would become
// part of the comment. In CanvasVideoRequest, seed defaults to null, which keeps "no seed given"
// distinct from a seed of 0.
MORVAT_RECORD(AIReference)

// POST /api/online-image and POST /api/canvas-image-tasks: one batch of variant images.
#define MORVAT_FIELDS_OnlineImageRequest(X)                                                    \
  X(prompt, Text, Required{}, min_len(1), max_len(&Limits::online_image_prompt_max_length))    \
  X(provider_id, Text, "comfly")                                                               \
  X(model, Text, "")                                                                           \
  X(size, Text, "1024x1024")                                                                   \
  X(aspect_ratio, Text, "")                                                                    \
  X(requested_aspect_ratio, Text, "")                                                          \
  X(quality, Text, "auto")                                                                     \
  X(n, Int, 1)                                                                                 \
  X(reference_images, RecordList<AIReference>, Empty{})                                       \
  X(workflow_params, Object, Empty{})
MORVAT_RECORD(OnlineImageRequest)

// POST /api/prompt-preview.
#define MORVAT_FIELDS_PromptPreviewRequest(X)             \
  X(prompt, Text, "")                                     \
  X(provider, Text, "comfly")                             \
  X(model, Text, "")                                      \
  X(reference_images, RecordList<AIReference>, Empty{})  \
  X(workflow_params, Object, Empty{})
MORVAT_RECORD(PromptPreviewRequest)

// POST /api/image-task-query: the state of an upstream image task.
#define MORVAT_FIELDS_ImageTaskQueryRequest(X) \
  X(provider_id, Text, "comfly")               \
  X(task_id, Text, Required{}, min_len(1), max_len(240))
MORVAT_RECORD(ImageTaskQueryRequest)

// POST /api/canvas-video: one video for a canvas video node.
#define MORVAT_FIELDS_CanvasVideoRequest(X)                                             \
  X(prompt, Text, Required{}, min_len(1), max_len(&Limits::video_prompt_max_length))    \
  X(provider_id, Text, "comfly")                                                        \
  X(model, Text, "veo3-fast")                                                           \
  X(duration, Int, 5)                                                                   \
  X(aspect_ratio, Text, "16:9")                                                         \
  X(resolution, Text, "")                                                               \
  X(size, Text, "")                                                                     \
  X(images, RecordList<AIReference>, Empty{})                                          \
  X(videos, TextList, Empty{})                                                          \
  X(audios, TextList, Empty{})                                                          \
  X(enhance_prompt, Bool, false)                                                        \
  X(enable_upsample, Bool, false)                                                       \
  X(watermark, Bool, false)                                                             \
  X(seed, Nullable<Int>, nullptr)                                                       \
  X(camerafixed, Bool, false)                                                           \
  X(return_last_frame, Bool, false)                                                     \
  X(generate_audio, Bool, false)                                                        \
  X(multimodal, Bool, false)                                                            \
  X(trusted_asset, Bool, false)                                                         \
  X(task_type, Text, "PRODUCT_VIDEO")                                                   \
  X(selected_action, Text, "生成视频")                                                  \
  X(allow_category_change, Bool, false)
MORVAT_RECORD(CanvasVideoRequest)

}  // namespace morvat::models
