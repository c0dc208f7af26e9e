#pragma once
// The canvas media index (GET /api/canvas-assets): every image, video, audio and text URL that a
// live canvas refers to, tied to its canvas and node, with the live canvases and the counts per
// canvas kind. Rebuilt from the canvas files on every request; nothing is stored.
#include <functional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "documents/canvas_store.hpp"

namespace morvat::documents {

// One place where a walk met a media URL: where inside the node, the value that held it (an
// object or a text) and the trimmed URL.
using CanvasAssetVisit = std::function<void(const std::string& path, const Json& value, const std::string& url)>;

// Depth first in document order: an object's own URL (url, path, src, ... when it is a local or
// web URL), then its members apart from settings, run, meta, logs, params, metadata, text,
// caption, runs and prompt; array elements as "path[i]"; texts that are local or web URLs.
void iter_canvas_asset_values(const Json& value, const std::string& path, const CanvasAssetVisit& visit);

// "video", "audio", "text", "workflow" or "image": an explicit kind word of an object first,
// then the URL's extension.
std::string canvas_asset_kind(const Json& value, std::string_view url);

// The value's own name (name, filename, file, title of an object), else the URL's last path
// segment, else `fallback`; made safe.
std::string canvas_asset_name(const Json& value, std::string_view url, std::string_view fallback = "asset");

// The media items of one canvas document in discovery order, each URL once per canvas.
Json extract_canvas_assets(const Json& canvas);

// The whole index {categories, canvases, items}, after the trash clean-up. Unreadable files are
// left out; a file holding no object, or a sort time that is no whole number, throws (500).
Json canvas_assets_index(CanvasStore& store);

}  // namespace morvat::documents
