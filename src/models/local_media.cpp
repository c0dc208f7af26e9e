/*
 * Defines the local media and local asset folder records from the field lists in the header.
 */
#include "models/local_media.hpp"

#include "models/schema_impl.hpp"

namespace morvat::models {

// LocalAssetUrlImportItem is the element type of the items list in LocalAssetUrlImportRequest.
MORVAT_RECORD_DEFINE(LocalImageImportRequest)
MORVAT_RECORD_DEFINE(Base64UploadRequest)
MORVAT_RECORD_DEFINE(Img2ImgAssetItem)
MORVAT_RECORD_DEFINE(LocalAssetUrlImportItem)
MORVAT_RECORD_DEFINE(LocalAssetUrlImportRequest)
MORVAT_RECORD_DEFINE(LocalAssetFolderRequest)
MORVAT_RECORD_DEFINE(LocalAssetRenameRequest)
MORVAT_RECORD_DEFINE(LocalAssetCaptionRequest)
MORVAT_RECORD_DEFINE(LocalAssetCaptionSaveRequest)
MORVAT_RECORD_DEFINE(LocalAssetClassifyRequest)

}  // namespace morvat::models
