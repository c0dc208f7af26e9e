#pragma once
// Local media and local asset folder bodies. A "path" here is below the local asset root.
#include "models/schema.hpp"

namespace morvat::models {

// POST /api/ai/import-local-image: pictures on this computer.
#define MORVAT_FIELDS_LocalImageImportRequest(X) \
  X(path, Text, "")                              \
  X(paths, TextList, Empty{})
MORVAT_RECORD(LocalImageImportRequest)

// POST /api/ai/upload-base64: one file sent as base64 text or a data URL.
#define MORVAT_FIELDS_Base64UploadRequest(X) \
  X(data, Text, "")                          \
  X(name, Text, "")                          \
  X(content_type, Text, "")
MORVAT_RECORD(Base64UploadRequest)

// The image-to-image asset page: favourite, unfavourite, delete and reveal.
#define MORVAT_FIELDS_Img2ImgAssetItem(X) \
  X(url, Text, "")                        \
  X(name, Text, "")                       \
  X(source, Text, "")                     \
  X(kind, Text, "image")                  \
  X(fingerprint, Text, "")
MORVAT_RECORD(Img2ImgAssetItem)

// One medium of a URL import.
#define MORVAT_FIELDS_LocalAssetUrlImportItem(X) \
  X(url, Text, "")                               \
  X(name, Text, "")                              \
  X(data, Text, "")                              \
  X(content_type, Text, "")
MORVAT_RECORD(LocalAssetUrlImportItem)

// POST /api/local-assets/import-urls.
#define MORVAT_FIELDS_LocalAssetUrlImportRequest(X)        \
  X(items, RecordList<LocalAssetUrlImportItem>, Empty{})  \
  X(folder, Text, "")                                      \
  X(classify, Bool, false)                                 \
  X(provider, Text, "comfly")                              \
  X(model, Text, "")                                       \
  X(ms_model, Text, "")                                    \
  X(prompt, Text, "")
MORVAT_RECORD(LocalAssetUrlImportRequest)

// POST and PATCH /api/local-assets/folders: create (parent) or rename (path) a folder.
#define MORVAT_FIELDS_LocalAssetFolderRequest(X) \
  X(parent, Text, "")                            \
  X(path, Text, "")                              \
  X(name, Text, "")
MORVAT_RECORD(LocalAssetFolderRequest)

// PATCH /api/local-assets/items: rename a file.
#define MORVAT_FIELDS_LocalAssetRenameRequest(X) \
  X(path, Text, "")                              \
  X(name, Text, "")
MORVAT_RECORD(LocalAssetRenameRequest)

// POST /api/local-assets/caption: describe pictures with a vision chat model.
#define MORVAT_FIELDS_LocalAssetCaptionRequest(X) \
  X(names, TextList, Empty{})                     \
  X(provider, Text, "comfly")                     \
  X(model, Text, "")                              \
  X(ms_model, Text, "")                           \
  X(prompt, Text, "描述图片")
MORVAT_RECORD(LocalAssetCaptionRequest)

// PATCH /api/local-assets/caption: a caption typed by the user.
#define MORVAT_FIELDS_LocalAssetCaptionSaveRequest(X) \
  X(name, Text, "")                                   \
  X(caption, Text, "")
MORVAT_RECORD(LocalAssetCaptionSaveRequest)

// POST /api/local-assets/classify: classify pictures with a vision chat model.
#define MORVAT_FIELDS_LocalAssetClassifyRequest(X) \
  X(names, TextList, Empty{})                      \
  X(provider, Text, "comfly")                      \
  X(model, Text, "")                               \
  X(ms_model, Text, "")                            \
  X(prompt, Text, "")
MORVAT_RECORD(LocalAssetClassifyRequest)

}  // namespace morvat::models
