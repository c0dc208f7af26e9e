/*
 * Puts canvas workflows into the asset library in two ways: by packing posted nodes and
 * connections into a zip, or by taking uploaded .json and .zip files. Either way the file first
 * goes under a fresh random name into a pending folder, and an item describing it is appended to
 * the chosen workflow category of an open library session. The save then runs with a list of the
 * copies made, so files and library document succeed or go back together. The reply is the
 * session's text with the new item or items attached, which is why it is read after the save.
 */
#include "documents/canvas_library.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <system_error>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/value.hpp"
#include "helpers/canvas_values.hpp"
#include "http/binding.hpp"
#include "libraries/asset_library.hpp"
#include "libraries/asset_library_items.hpp"
#include "libraries/asset_library_workflows.hpp"
#include "media/store.hpp"
#include "models/chat_canvas.hpp"
#include "models/schema.hpp"

namespace morvat::documents {

namespace fs = std::filesystem;
using http::Request;
using http::Response;

namespace {

constexpr std::size_t kUploadLimit = 100;

// The context's clock takes precedence when one is set; otherwise the current time in milliseconds
// is used.
std::int64_t now_of(const CanvasArchiveContext& ctx) { return ctx.clock ? ctx.clock() : timeutil::now_ms(); }

// The stored file name's safe part: ".zip" appended unless it ends in ".zip" or ".json".
std::string safe_workflow_filename(std::string_view filename) {
  std::string safe = helpers::sanitize_export_filename(
      filename.empty() ? Json("canvas-workflow.zip") : Json(std::string(filename)), "canvas-workflow.zip");
  // Only the comparison is lower-cased, so a sanitized "Flow.JSON" keeps its spelling, while
  // "flow.tar" becomes "flow.tar.zip".
  const std::string extension = text::ascii_lower(UniqueNames::split_extension(safe).second);
  if (extension != ".zip" && extension != ".json") safe += ".zip";
  return safe;
}

std::string stem_of(std::string_view filename) { return UniqueNames::split_extension(filename).first; }

// A workflow item for a file already stored under `stored` in the library folder.
Json workflow_item(const std::string& stored, const std::string& safe, std::string_view name, std::uint64_t size,
                   std::int64_t now) {
  const std::string extension = text::ascii_lower(UniqueNames::split_extension(safe).second);
  Json item = Json::object();
  item["id"] = "wf_" + ids::uuid4_hex().substr(0, 12);
  item["name"] = helpers::sanitize_asset_name(name.empty() ? Json(stem_of(safe)) : Json(std::string(name)), "工作流");
  item["url"] = "/assets/library/" + media::url_path_of(stored);
  item["kind"] = "workflow";
  item["type"] = "workflow";
  // Two outcomes are enough here because safe_workflow_filename lets a name end only in .zip or
  // .json.
  item["format"] = extension == ".zip" ? "zip" : "json";
  item["size"] = size;
  item["created_at"] = now;
  return item;
}

// Every call draws a new random part, so it can be called again after a name clash; the safe name
// comes last to keep the extension.
std::string stored_name_for(const std::string& safe) { return "workflow_" + ids::uuid4_hex().substr(0, 12) + "_" + safe; }

// Gives the finished file at `from` the first free name `propose` makes in `folder`: a hard link
// that fails on a taken name, then the old name removed, so no file is ever replaced.
void file_by_link(const fs::path& from, const fs::path& folder, const std::function<std::string()>& propose) {
  // Only a taken name leads to another proposal, up to 100 of them; other errors throw at once.
  // Hard links cannot cross filesystems, so `from` and `folder` must lie on the same one.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path to = folder / propose();
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return;
    }
    if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "cannot file " + to.string());
  }
  throw std::system_error(EEXIST, std::generic_category(), "no free name in " + folder.string());
}

// Replaces a missing or non-array "items" with an empty array, so callers can append straight
// away. The reference points into the category and lives no longer than it.
Json& items_of(Json& category) {
  Json& items = category["items"];
  if (!items.is_array()) items = Json::array();
  return items;
}

}  // namespace

Response export_canvas_workflow_to_library_route(Request& request, const CanvasArchiveContext& ctx,
                                                 libraries::AssetLibraryStore& store) {
  http::Binder binder(request);
  auto body = binder.body<models::CanvasWorkflowExportRequest>(
      models::validator<models::CanvasWorkflowExportRequest>(models::Limits{}));
  binder.finish();
  const Json nodes(std::move(body->nodes));
  const Json connections(std::move(body->connections));
  // Refused before any folder or temporary file is made.
  if (value::is_empty(nodes)) throw Error(400, "没有可导出的节点");
  // Built in the library folder, then filed there by a rename that replaces nothing.
  const fs::path folder = ctx.locations.asset_library_dir;
  fs::create_directories(folder);
  ArchiveTempFile archive(folder, ".part");
  const Json summary = build_canvas_workflow_archive(nodes, connections, body->include_resources, archive.path(), ctx);
  const std::string filename = workflow_export_filename(body->filename);

  libraries::AssetLibraryStore::Session session = store.open();
  // Points into the session's document, so the session must stay open while items are appended
  // through it.
  Json* category = libraries::asset_library_workflow_category(session.doc(), body->library_id, body->category_id).category;
  const std::string safe = safe_workflow_filename(filename);
  // Measured now because file_by_link removes the archive's temporary name.
  const std::uint64_t size = fs::file_size(archive.path());
  // The summary's own count wins; when it is empty, the number of posted nodes stands in, and
  // connections are treated alike.
  const std::int64_t node_count = value::is_empty(&summary["node_count"]) ? static_cast<std::int64_t>(nodes.size())
                                                                          : summary["node_count"].get<std::int64_t>();
  const std::int64_t connection_count = value::is_empty(&summary["connection_count"])
                                            ? static_cast<std::int64_t>(connections.size())
                                            : summary["connection_count"].get<std::int64_t>();
  // Filed in its pending place until the save that names it (libraries::MadeCopy).
  std::string stored;
  const fs::path pending = libraries::pending_folder(ctx.locations);
  // The lambda notes each proposal in `stored`, so once the link succeeds it holds the name that
  // the item's URL and both copy paths are built from.
  file_by_link(archive.path(), pending, libraries::free_in(folder, [&] { return stored = stored_name_for(safe); }));
  // The temporary name is already gone, so the guard gives up its hold on it.
  archive.release();
  Json item = workflow_item(stored, safe, body->name.empty() ? stem_of(filename) : body->name, size, now_of(ctx));
  item["node_count"] = node_count;
  item["connection_count"] = connection_count;
  item["resource_count"] = summary["resources"].size();
  items_of(*category).push_back(item);
  // When the library cannot be saved, the filed archive goes again.
  const std::vector<libraries::MadeCopy> made = {{item["url"].get<std::string>(), folder / stored, pending / stored}};
  libraries::save_recording_copies(session, ctx.locations, made);
  return libraries::asset_library_response(session.text(), ",\"item\":" + json::dump_compact(item));
}

Response upload_asset_library_workflows_route(Request& request, const CanvasArchiveContext& ctx,
                                              libraries::AssetLibraryStore& store) {
  http::Binder binder(request);
  std::vector<http::UploadedFile> uploads = binder.files("files");
  const std::string library_id = binder.form("library_id", "");
  const std::string category_id = binder.form("category_id", "");
  binder.finish();
  // Files past the first 100 are dropped without an error. This must precede the loop below, whose
  // views point into the uploads.
  if (uploads.size() > kUploadLimit) uploads.resize(kUploadLimit);

  libraries::AssetLibraryStore::Session session = store.open();
  Json* category = libraries::asset_library_workflow_category(session.doc(), library_id, category_id).category;
  // `content` is a view into the upload's bytes, so `uploads` must outlive this list and stay
  // unchanged.
  struct Accepted {
    std::string filename;
    std::string_view content;
  };
  std::vector<Accepted> accepted;
  for (const http::UploadedFile& upload : uploads) {
    const std::string filename = upload.filename.empty() ? "canvas-workflow.zip" : upload.filename;
    const std::string lower = text::ascii_lower(filename);
    // Zip data starts with "PK", so an archive with another extension is still taken: "flow.bin"
    // is then stored with ".zip" appended. Other files are skipped silently.
    if (lower.ends_with(".json") || lower.ends_with(".zip") || upload.content.starts_with("PK"))
      accepted.push_back({filename, upload.content});
  }
  // Every accepted file is checked before any is written, so a refusal leaves no file behind.
  for (const Accepted& file : accepted) {
    if (file.content.empty()) throw Error(400, "工作流文件为空");
  }
  // Reached both when nothing was sent and when the filter skipped every file.
  if (accepted.empty()) throw Error(400, "没有可上传的工作流文件");
  const fs::path folder = ctx.locations.asset_library_dir;
  fs::create_directories(folder);
  Json items = Json::array();
  // The copies this request made: a write that fails part-way, or a library that cannot be saved,
  // takes them all back.
  std::vector<libraries::MadeCopy> made;
  try {
    const fs::path pending = libraries::pending_folder(ctx.locations);
    for (const Accepted& file : accepted) {
      const std::string safe = safe_workflow_filename(file.filename);
      // write_new returns the name it settled on, so the proposer need not record it as the export
      // does.
      const std::string stored =
          files::write_new(pending, libraries::free_in(folder, [&] { return stored_name_for(safe); }), file.content);
      Json item = workflow_item(stored, safe, stem_of(file.filename), file.content.size(), now_of(ctx));
      // Recorded after each write, so if the third file fails to write, the first two are taken
      // back.
      made.push_back({item["url"].get<std::string>(), folder / stored, pending / stored});
      // The category gets a copy first, because the next line moves the item into the reply's
      // list.
      items_of(*category).push_back(item);
      items.push_back(std::move(item));
    }
  } catch (...) {
    libraries::discard_copies(made);
    throw;
  }
  // One save covers all uploads, so the library never lists only part of a request.
  libraries::save_recording_copies(session, ctx.locations, made);
  return libraries::asset_library_response(session.text(), ",\"items\":" + json::dump_compact(items));
}

}  // namespace morvat::documents
