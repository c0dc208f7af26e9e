#pragma once
// The canvas document routes: the live and trash lists, create, open, metadata, touch, full save
// with its stale-save check, trash, restore and purge. Each is a thin layer over CanvasStore.
// Canvases are shared by every client: nothing here reads a user id.
#include <cstdint>
#include <functional>
#include <string>

#include "diagnostics/console.hpp"
#include "documents/canvas_assets.hpp"
#include "documents/canvas_store.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "libraries/prompt_templates.hpp"

namespace morvat::documents {

// Tells every open page that a canvas was saved: the path id as sent, the new update time and
// the saving page's client id. Called after the write, before the reply; must not block.
using CanvasUpdatedNotice =
    std::function<void(const std::string& canvas_id, std::int64_t updated_at, const std::string& client_id)>;

http::Response list_canvases_route(CanvasStore& store);
http::Response list_trashed_canvases_route(CanvasStore& store);
http::Response create_canvas_route(http::Request& request, CanvasStore& store);
http::Response get_canvas_meta_route(http::Request& request, CanvasStore& store);
http::Response update_canvas_meta_route(http::Request& request, CanvasStore& store);
http::Response get_canvas_route(http::Request& request, CanvasStore& store);
http::Response touch_canvas_route(http::Request& request, CanvasStore& store);

// GET /api/canvas-assets: the media index of every live canvas.
http::Response list_canvas_assets_route(CanvasMediaIndex& index);

// GET /api/smart-canvas/prompt-templates: the preset templates read afresh, with the file's path
// relative to the program folder ("" when there is none). Never an error status: a failure
// prints "读取提示词模板失败: <error>" and answers {"templates": []}.
http::Response smart_canvas_prompt_templates_route(const libraries::PromptTemplateSource& source,
                                                   const diagnostics::LineSink& console);

http::Response update_canvas_route(http::Request& request, CanvasStore& store, const CanvasUpdatedNotice& notice);
http::Response delete_canvas_route(http::Request& request, CanvasStore& store);
http::Response restore_canvas_route(http::Request& request, CanvasStore& store);
http::Response purge_canvas_route(http::Request& request, CanvasStore& store);

}  // namespace morvat::documents
