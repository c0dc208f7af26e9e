/*
 * Stores media handed over by the front end in the output area and has the asset library index it.
 * Both save handlers write their files first and open a library session only afterwards, since the
 * files on disk, not any argument, are what connects a save to reconcile(). The reindex handler
 * stores nothing: it runs the same reconcile() and then counts the videos in the active library's
 * categories.
 */
#include "libraries/asset_library_results.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/storage_errors.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/media_types.hpp"
#include "http/binding.hpp"
#include "http/multipart.hpp"
#include "libraries/asset_library.hpp"
#include "media/store.hpp"
#include "media/uploads.hpp"

namespace morvat::libraries {

namespace fs = std::filesystem;

namespace {

// Compares whole lower-case extensions including the dot, so an empty extension counts as no
// picture.
bool is_picture_ext(std::string_view ext) {
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp" || ext == ".gif";
}

bool is_video_ext(std::string_view ext) { return ext == ".mp4" || ext == ".webm" || ext == ".mov" || ext == ".m4v"; }

}  // namespace

http::Response save_output_files(http::Request& request, const Locations& loc, AssetLibraryStore& library) {
  http::Binder b(request);
  const std::vector<http::UploadedFile> parts = b.files("files");
  b.finish();

  Json records = Json::array();
  for (const http::UploadedFile& part : parts) {
    // An empty part is skipped without an error, so the answer can list fewer files than were
    // sent.
    if (part.content.empty()) continue;
    std::string ext = media::upload_extension(part.filename);
    // Only the suffix is decided here: "scan.bmp" is stored with ".png", while its own name still
    // goes back in "name".
    if (!is_picture_ext(ext)) ext = ".png";
    const std::string name = media::store_new_media(loc, part.content, "EDIT", ext, "output");
    Json record = Json::object();
    record["url"] = media::output_url_for(name, "output");
    record["name"] = part.filename.empty() ? name : part.filename;
    records.push_back(std::move(record));
  }
  // With nothing stored there is nothing new to index, so the library is not opened.
  if (!records.empty()) library.open().reconcile();
  Json answer = Json::object();
  answer["files"] = std::move(records);
  return http::Response::json(answer);
}

http::Response save_video_output_file(http::Request& request, const Locations& loc,
                                      AssetLibraryStore& library, const diagnostics::LineSink& console) {
  http::Binder b(request);
  const std::optional<http::UploadedFile> part = b.file("file");
  b.finish();

  if (part->content.empty()) {
    console("[VIDEO SAVE] FAILED_REASON = EMPTY_UPLOAD_BODY");
    throw Error(400, "视频内容为空");
  }
  std::string ext = media::upload_extension(part->filename);
  // The file name's extension wins; the declared type decides only when that extension is no known
  // video one. "clip.bin" sent as "video/quicktime" becomes ".mov", and a missing or unknown type
  // becomes ".mp4".
  if (!is_video_ext(ext)) {
    const std::string mime = text::ascii_lower(part->content_type);
    ext = mime.find("webm") != std::string::npos       ? ".webm"
          : mime.find("quicktime") != std::string::npos ? ".mov"
                                                        : ".mp4";
  }
  const std::string name = media::store_new_media(loc, part->content, "VID", ext, "output");
  const fs::path path = fs::absolute(media::output_path_for(loc, name, "output"));

  // One error code serves both calls. If file_size fails it returns the largest value, not 0, so
  // the test below needs `ec` as well as the size.
  std::error_code ec;
  const bool regular = fs::is_regular_file(path, ec);
  const std::uintmax_t size = regular ? fs::file_size(path, ec) : 0;
  if (!regular || ec || size == 0) {
    console("[VIDEO SAVE] FAILED_REASON = LOCAL_ARCHIVE_FAILED path=" + path.string());
    throw Error(500, "视频本地归档失败");
  }
  std::string mime_type = helpers::content_type_for_path(path.string());
  // The file passed as a video above, so a type the path lookup cannot tell falls back to MP4
  // instead of a generic binary type.
  if (mime_type.empty() || mime_type == "application/octet-stream") mime_type = "video/mp4";
  const std::string url = media::output_url_for(name, "output");
  // The file clock has its own epoch; to_sys moves the time to the system clock, so "created_at"
  // is in milliseconds since 1970.
  const auto since = std::chrono::file_clock::to_sys(fs::last_write_time(path)).time_since_epoch();
  const std::int64_t created_at = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();

  // One session: the load folds the new file in when a library exists; the count of this second
  // pass is what a first save (no library yet) indexed.
  const std::int64_t reconciled = library.open().reconcile();
  console("[VIDEO SAVE] local path = " + path.string() + " | bytes = " + std::to_string(size) + " | mime = " +
          mime_type + " | local_url = " + url + " | reconciled_videos = " + std::to_string(reconciled));

  Json answer = Json::object();
  answer["url"] = url;
  answer["name"] = part->filename.empty() ? name : part->filename;
  answer["kind"] = "video";
  answer["media_type"] = "video";
  answer["mime_type"] = mime_type;
  answer["file_path"] = path.string();
  answer["local_url"] = url;
  answer["filename"] = name;
  answer["bytes"] = static_cast<std::int64_t>(size);
  answer["created_at"] = created_at;
  answer["reconciled"] = reconciled;
  return http::Response::json(answer);
}

http::Response reconcile_asset_library(AssetLibraryStore& library, const diagnostics::LineSink& console) {
  std::int64_t migrated = 0;
  std::int64_t videos = 0;
  try {
    auto session = library.open();
    // reconcile() runs before the count so that entries it has just added are included in it.
    migrated = session.reconcile();
    // The top-level copy of the active library's categories, which the document does not hold.
    const Json* categories = active_asset_categories(session.view());
    if (categories != nullptr && categories->is_array()) {
      for (const Json& category : *categories) {
        const Json* items = value::get(category, "items");
        if (items == nullptr || !items->is_array()) continue;
        for (const Json& item : *items) {
          if (!item.is_object()) continue;
          const Json* kind = value::get(item, "kind");
          // An item may lack a kind, hence the emptiness test before the dereference. Case does
          // not matter: "Video" counts too.
          if (!value::is_empty(kind) && text::ascii_lower(value::text_form(*kind)) == "video") ++videos;
        }
      }
    }
  } catch (const std::exception& e) {
    console(std::string("[VIDEO SAVE] FAILED_REASON = RECONCILE_FAILED ") + e.what());
    // A failure of the storage is answered as one (503 or 500, without this machine's paths).
    if (files::is_storage_failure(e)) throw;
    throw Error(500, std::string("资产库索引失败：") + e.what());
  }
  console("[VIDEO SAVE] asset library reconciled | new_entries = " + std::to_string(migrated) +
          " | videos = " + std::to_string(videos));
  Json answer = Json::object();
  answer["ok"] = true;
  answer["migrated"] = migrated;
  // The same count goes out under two keys.
  answer["videos"] = videos;
  answer["video_count"] = videos;
  return http::Response::json(answer);
}

}  // namespace morvat::libraries
