/*
 * Holds one MORVAT_RECORD_DEFINE line for each record the header declares with MORVAT_RECORD, so a
 * record added, renamed or removed there needs the same change here.
 */
#include "models/chat_canvas.hpp"

#include "models/schema_impl.hpp"

namespace morvat::models {

MORVAT_RECORD_DEFINE(ChatRequest)
MORVAT_RECORD_DEFINE(CanvasLLMRequest)
MORVAT_RECORD_DEFINE(ConversationCreateRequest)
MORVAT_RECORD_DEFINE(CanvasCreateRequest)
MORVAT_RECORD_DEFINE(CanvasMetaUpdate)
MORVAT_RECORD_DEFINE(CanvasSaveRequest)
MORVAT_RECORD_DEFINE(CanvasAssetCheckRequest)
MORVAT_RECORD_DEFINE(CanvasAssetDownloadRequest)
MORVAT_RECORD_DEFINE(CanvasWorkflowExportRequest)
MORVAT_RECORD_DEFINE(SmartCanvasGroupExportItem)
MORVAT_RECORD_DEFINE(SmartCanvasGroupExportRequest)

}  // namespace morvat::models
