#pragma once
// The canvas media index (GET /api/canvas-assets): every image, video, audio and text URL that a
// live canvas refers to, tied to its canvas and node, with the live canvases and the counts per
// canvas kind. Nothing is stored on disk. CanvasMediaIndex keeps what each canvas file gives the
// index (its record and its items as reply text) under the file's stamp, so a request reads only
// the files changed since the last one; the reply is put together from the kept texts each time.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/file_stamp.hpp"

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

// What one canvas file gives the index (CanvasMediaIndex keeps it under the file's stamp).
struct CanvasMediaPart {
  files::Stamp stamp;
  bool settled = false;
  enum class Outcome { Skipped, Failed, Listed } outcome = Outcome::Skipped;
  std::string error;  // Failed: the whole index fails with it
  int kind = 2;       // 1 smart, 2 classic
  std::int64_t rank = 1;
  std::int64_t time = 0;
  std::string record;                                       // compact, with asset_count
  std::vector<std::pair<std::int64_t, std::string>> items;  // (sort time, compact item)
};

// The part of a canvas file's text (`name` for the failure's message; stamp not set): Skipped for a
// text that is no JSON or a trashed canvas, Failed for one that holds no object or a sort time that
// is no whole number. Read through a view: of a node only what the record and items show is
// built, and a node's text is never built unless it holds a URL.
CanvasMediaPart canvas_media_part(std::string_view text, std::string_view name);
// The same from the whole document built and walked by extract_canvas_assets: the reference the
// reading above is checked against.
CanvasMediaPart canvas_media_part_of_document(std::string_view text, std::string_view name);

// The whole index {categories, canvases, items}, after the trash clean-up. Unreadable files are
// left out; a file holding no object, or a sort time that is no whole number, throws (500).
// Built anew from every file (CanvasMediaIndex keeps its readings).
Json canvas_assets_index(CanvasStore& store);

// The index of one canvas folder with each file's part kept while the file keeps its stamp (and
// the stamp is settled, files::settled); parts of files gone are dropped at the next request.
// Thread-safe: requests build one after another.
class CanvasMediaIndex {
 public:
  explicit CanvasMediaIndex(CanvasStore& store) : store_(store) {}

  // The compact JSON of canvas_assets_index, with its failures.
  std::string reply();

  using Part = CanvasMediaPart;

 private:
  CanvasStore& store_;
  std::mutex mutex_;
  std::unordered_map<std::string, Part> parts_;  // by file name
};

}  // namespace morvat::documents
