#pragma once
// Asset library, shared folder and prompt library bodies.
#include "models/schema.hpp"

namespace morvat::models {

// POST /api/asset-library/libraries.
#define MORVAT_FIELDS_AssetLibraryRequest(X) \
  X(name, Text, "资产库")
MORVAT_RECORD(AssetLibraryRequest)

// POST /api/asset-library/categories.
#define MORVAT_FIELDS_AssetLibraryCategoryRequest(X) \
  X(name, Text, "新文件夹")                          \
  X(type, Text, "image")                             \
  X(library_id, Text, "")
MORVAT_RECORD(AssetLibraryCategoryRequest)

// POST /api/asset-library/items; also an item of the batch add.
#define MORVAT_FIELDS_AssetLibraryAddRequest(X) \
  X(category_id, Text, "")                      \
  X(url, Text, "")                              \
  X(name, Text, "")                             \
  X(library_id, Text, "")
MORVAT_RECORD(AssetLibraryAddRequest)

// POST /api/asset-library/items/batch.
#define MORVAT_FIELDS_AssetLibraryBatchAddRequest(X)      \
  X(category_id, Text, "")                                \
  X(library_id, Text, "")                                 \
  X(items, RecordList<AssetLibraryAddRequest>, Empty{})
MORVAT_RECORD(AssetLibraryBatchAddRequest)

// PATCH of a library, a category or an item.
#define MORVAT_FIELDS_AssetLibraryRenameRequest(X) \
  X(name, Text, "")                                \
  X(library_id, Text, "")
MORVAT_RECORD(AssetLibraryRenameRequest)

// POST /api/asset-library/items/delete.
#define MORVAT_FIELDS_AssetLibraryBatchDeleteRequest(X) \
  X(ids, TextList, Empty{})                             \
  X(library_id, Text, "")
MORVAT_RECORD(AssetLibraryBatchDeleteRequest)

// POST /api/asset-library/items/move.
#define MORVAT_FIELDS_AssetLibraryBatchMoveRequest(X) \
  X(ids, TextList, Empty{})                           \
  X(library_id, Text, "")                             \
  X(target_library_id, Text, "")                      \
  X(target_category_id, Text, "")
MORVAT_RECORD(AssetLibraryBatchMoveRequest)

// POST /api/asset-library/items/crop: centred square crops as new items.
#define MORVAT_FIELDS_AssetLibraryBatchCropRequest(X) \
  X(ids, TextList, Empty{})                           \
  X(library_id, Text, "")                             \
  X(target_library_id, Text, "")                      \
  X(target_category_id, Text, "")                     \
  X(mode, Text, "square")
MORVAT_RECORD(AssetLibraryBatchCropRequest)

// POST /api/asset-library/items/{item_id}/register-avatar and /avatar-status.
#define MORVAT_FIELDS_AssetAvatarRegisterRequest(X) \
  X(library_id, Text, "")                           \
  X(provider_id, Text, "")                          \
  X(project_name, Text, "default")                  \
  X(group_name, Text, "")
MORVAT_RECORD(AssetAvatarRegisterRequest)

// POST /api/asset-library/items/classify: tag images with a vision chat model.
#define MORVAT_FIELDS_AssetLibraryClassifyRequest(X) \
  X(library_id, Text, "")                            \
  X(ids, TextList, Empty{})                          \
  X(provider, Text, "comfly")                        \
  X(model, Text, "")                                 \
  X(ms_model, Text, "")                              \
  X(prompt, Text, "")
MORVAT_RECORD(AssetLibraryClassifyRequest)

// POST /api/shared-folders: register a project sub-folder.
#define MORVAT_FIELDS_SharedFolderRegister(X) \
  X(path, Text, "")                           \
  X(name, Text, "")
MORVAT_RECORD(SharedFolderRegister)

// POST /api/shared-folders/import: copy files of a shared folder into a category.
#define MORVAT_FIELDS_SharedFolderImport(X) \
  X(library_id, Text, "")                   \
  X(category_id, Text, "")                  \
  X(folder_id, Text, "")                    \
  X(paths, TextList, Empty{})
MORVAT_RECORD(SharedFolderImport)

// POST /api/prompt-libraries and PATCH /api/prompt-libraries/{library_id}.
#define MORVAT_FIELDS_PromptLibraryRequest(X) \
  X(name, Text, "提示词库")
MORVAT_RECORD(PromptLibraryRequest)

// POST /api/prompt-libraries/items and PATCH /api/prompt-libraries/items/{item_id}.
#define MORVAT_FIELDS_PromptLibraryItemRequest(X) \
  X(library_id, Text, "")                         \
  X(item_id, Text, "")                            \
  X(name, Text, "提示词")                         \
  X(category, Text, "custom")                     \
  X(positive, Text, "")                           \
  X(negative, Text, "")                           \
  X(scene, Text, "")
MORVAT_RECORD(PromptLibraryItemRequest)

// POST /api/prompt-libraries/items/delete.
#define MORVAT_FIELDS_PromptLibraryBatchDeleteRequest(X) \
  X(ids, TextList, Empty{})
MORVAT_RECORD(PromptLibraryBatchDeleteRequest)

// POST /api/prompt-libraries/categories and PATCH /api/prompt-libraries/categories/{category_id}.
#define MORVAT_FIELDS_PromptLibraryCategoryRequest(X) \
  X(name, Text, "新分组")                             \
  X(library_id, Text, "")
MORVAT_RECORD(PromptLibraryCategoryRequest)

}  // namespace morvat::models
