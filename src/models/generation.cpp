/*
 * Supplies the definitions for the generation records.
 */
#include "models/generation.hpp"

#include "models/schema_impl.hpp"

namespace morvat::models {

// AIReference is the item type of three records below.
MORVAT_RECORD_DEFINE(AIReference)
MORVAT_RECORD_DEFINE(OnlineImageRequest)
MORVAT_RECORD_DEFINE(PromptPreviewRequest)
MORVAT_RECORD_DEFINE(ImageTaskQueryRequest)
MORVAT_RECORD_DEFINE(CanvasVideoRequest)

}  // namespace morvat::models
