/*
 * Turns a reply of the Jimeng tool into URLs of stored media. Each value named in the reply is
 * passed through, downloaded, or copied from the query's download folder into the output folder.
 * When the reply yields no URL but carries a submit id, the task is queried once and that second
 * reply goes through the same steps. If it still has no media, a pending error carries the reply
 * to the caller. Copies and downloads made for an answer that fails midway are undone, and a
 * download folder lives only as long as the object owning it.
 */
#include "jimeng/outputs.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "generation/image_saver.hpp"
#include "helpers/common.hpp"
#include "http/upstream_failure.hpp"
#include "helpers/media_types.hpp"
#include "jimeng/launch.hpp"
#include "jimeng/pending_error.hpp"
#include "jimeng/references.hpp"
#include "jimeng/result.hpp"
#include "media/image.hpp"
#include "media/store.hpp"

namespace morvat::jimeng {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMediaExtensions[] = {".png", ".jpg", ".jpeg", ".webp", ".gif", ".bmp",
                                                 ".mp4", ".webm", ".mov", ".m4v", ".avi", ".mkv"};

fs::path downloads_root(const Locations& loc) { return loc.data_dir / "jimeng-downloads"; }

// Videos are tested by signature first; other bytes must be accepted by the image probe. The
// shortage handler has to stay ahead of the general one, which would turn a lack of resources into
// "not media" and drop a finished output.
bool sniffs_as_media(std::string_view bytes) {
  if (helpers::has_video_signature(bytes)) return true;
  try {
    media::probe(bytes);
    return true;
  } catch (const media::ImageShortage&) {
    // No thread, descriptor or memory to look: the tool has made it and named it with a media
    // extension in its own folder, so it is kept unlooked-at rather than thrown away.
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

DownloadFolder DownloadFolder::create(const Locations& loc) {
  fs::create_directories(downloads_root(loc));
  // mkdtemp needs an existing parent and overwrites the six X in place, so the pattern is a
  // writable string that afterwards holds the real path.
  std::string pattern = (downloads_root(loc) / "query_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {  // mode 0700
    throw std::system_error(errno, std::generic_category(), "cannot create a download folder");
  }
  DownloadFolder folder;
  folder.path_ = pattern;
  return folder;
}

DownloadFolder& DownloadFolder::operator=(DownloadFolder&& other) noexcept {
  if (this != &other) {
    // Takes over the folder held so far, and its destructor deletes that folder at the end of this
    // block. Without the self-assignment test, the object would delete its own folder.
    DownloadFolder gone(std::move(*this));
    path_ = std::move(other.path_);
    // A moved-from string need not be empty, and a path left in `other` would make its destructor
    // delete the folder now owned here.
    other.path_.clear();
  }
  return *this;
}

DownloadFolder::~DownloadFolder() {
  // An empty path means that no folder is owned, as after a move. A failed removal is ignored,
  // since a destructor has nobody to report it to.
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void remove_download_leftovers(const Locations& loc) { files::remove_own_folder_entries(downloads_root(loc)); }

QueriedTask jimeng_query_result(const JimengCall& call, std::string_view submit_id, std::string_view /*kind*/) {
  // Made before the call because the tool is given its path. The task owns the folder, so it is
  // removed again if the run throws.
  QueriedTask task{.raw = nullptr, .downloads = DownloadFolder::create(call.config.locations())};
  const std::vector<std::string> args = {
      "query_result", "--submit_id=" + std::string(submit_id),
      "--download_dir=" + jimeng_cli_path_arg(call.config, task.downloads.path().string())};
  // The poll time plus a minute, at most 300: a poll of 30 allows 90 seconds, and from 240 upwards
  // the cap applies.
  const std::int64_t seconds = std::min<std::int64_t>(300, jimeng_poll_seconds(call.config) + 60);
  task.raw = call.run(args, std::chrono::seconds(seconds));
  return task;
}

namespace {

// A stored output and whether storing made a new file for it (a copy or a download), which is
// this work's to remove; a file the reply named where it stays is not.
struct StoredOutput {
  std::string url;
  bool made = false;
};

StoredOutput local_output(const JimengCall& call, std::string_view path_text, std::string_view kind,
                          const fs::path& download_dir) {
  if (path_text.empty()) return {};
  const Locations& loc = call.config.locations();
  fs::path path{std::string(path_text)};
  // The tool runs in the program folder: its relative paths start there.
  if (path.is_relative()) path = loc.base_dir / path;
  std::error_code ec;
  // Resolves links and requires the file to exist, so the folder checks below judge where the file
  // really lies: a link in the download folder that points elsewhere counts as elsewhere.
  const fs::path real = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(real, ec)) return {};
  const fs::path results = fs::weakly_canonical(loc.output_output_dir, ec);
  // Matches only files directly in the output folder. They are served where they are, with `made`
  // left false so that a failing answer does not delete them. A file in a subfolder goes on to the
  // download checks.
  if (!ec && real.parent_path() == results) return {media::output_url_for(real.filename().string(), "output")};

  // Without a download folder, nothing beyond the output folder is accepted.
  if (download_dir.empty() || !files::is_within(download_dir, real)) return {};
  const std::string ext = helpers::file_extension(real.filename().string());
  if (std::find(std::begin(kMediaExtensions), std::end(kMediaExtensions), ext) == std::end(kMediaExtensions)) return {};
  const std::string bytes = files::read_or_throw(real);
  if (!sniffs_as_media(bytes)) return {};
  const std::string label = kind == "video" ? "VID" : "MV";
  // The copy has to leave the download folder, which is deleted with its QueriedTask while the
  // returned URL lives on.
  const std::string name = files::write_new(
      media::output_storage(loc, "output").folder,
      [&] { return media::compact_media_filename(loc, label, ext, "output"); }, bytes);
  return {media::output_url_for(name, "output"), true};
}

StoredOutput store_value(const JimengCall& call, std::string_view value, std::string_view kind,
                         const fs::path& download_dir) {
  std::string text(text::trim(value));
  if (text.empty()) return {};
  // Already a URL path of this program: returned unchanged, and not marked as made.
  if (text.starts_with("/output/") || text.starts_with("/assets/")) return {text};
  // The order matters: a file URL may hold a /mnt/ path, which the next line can convert only once
  // the scheme is gone. Whatever is not a web link after that is treated as a local path.
  if (text.starts_with("file://")) text = jimeng_file_url_path(text);
  // In WSL mode "/mnt/c/out/a.png" becomes "C:\out\a.png"; in direct mode /mnt/ is an ordinary
  // folder and stays.
  if (text.starts_with("/mnt/") && jimeng_use_wsl(call.config)) text = wsl_path_to_windows(text);
  if (text.starts_with("http://") || text.starts_with("https://")) {
    const generation::MediaSaveDeps deps{
        .config = call.config, .client = call.client, .console = call.console, .cancel = call.cancel,
        .server_port = call.server_port};
    // A video that could not be copied keeps its web URL: nothing of this machine to remove.
    if (kind == "video") return {generation::save_remote_video_to_output(deps, text), true};
    Json image = Json::object();
    image["type"] = "url";
    image["value"] = text;
    return {generation::save_ai_image_to_output(deps, image), true};
  }
  return local_output(call, text, kind, download_dir);
}

}  // namespace

// Drops the `made` mark, so the caller cannot tell a fresh copy from a file that was already in
// the output folder.
std::string jimeng_local_output_url(const JimengCall& call, std::string_view path_text, std::string_view kind,
                                    const fs::path& download_dir) {
  return local_output(call, path_text, kind, download_dir).url;
}

std::string jimeng_store_output_value(const JimengCall& call, std::string_view value, std::string_view kind,
                                      const fs::path& download_dir) {
  return store_value(call, value, kind, download_dir).url;
}

namespace {

// `owned`: where the caller lets a pending error take `raw` over instead of copying it.
std::vector<std::string> store_outputs(const JimengCall& call, const Json& raw, std::string_view kind,
                                       bool allow_query, const fs::path& download_dir, Json* owned) {
  // Checked before any output is stored, so a reply with both a failure reason and outputs fails
  // without leaving copies.
  if (const std::string reason = jimeng_failure_reason(raw); !reason.empty()) {
    throw Error(502, "即梦生成失败：" + http::quote_outside(reason, keys::Scrubber{}));
  }
  std::vector<std::string> urls;
  {
    // An output that fails fails the answer, which is the only record of the outputs: the copies
    // stored before it go with it.
    auto made = generation::saved_pictures_in(call.config.locations());
    // Declared after `made` and so destroyed before it. Leaving the block by an exception, with
    // `recorded` still false, is what undoes the stored files.
    generation::UnlessRecorded unless_answered{made};
    for (const std::string& value : jimeng_output_values(raw)) {
      StoredOutput out = store_value(call, value, kind, download_dir);
      // Noted at once, before the duplicate test, so a failure on a later value also covers this
      // file.
      if (out.made) made->stored(out.url);
      if (!out.url.empty() && std::find(urls.begin(), urls.end(), out.url) == urls.end()) urls.push_back(std::move(out.url));
    }
    unless_answered.recorded = true;
  }
  if (!urls.empty()) return urls;

  const std::string submit_id = jimeng_submit_id(raw);
  // Queries at most one level deep: jimeng_store_queried comes back here with allow_query false,
  // so a task that is still unfinished ends in the pending error below instead of another query.
  if (!submit_id.empty() && allow_query) {
    QueriedTask task = jimeng_query_result(call, submit_id, kind);
    try {
      return jimeng_store_queried(call, task, kind);
    } catch (const Error& e) {
      // Only a 502 is reworded, with the queried reply as its detail; other statuses reach the
      // caller unchanged.
      if (e.status() != 502) throw;
      throw Error(502, "即梦任务已返回但没有下载到媒体：" + jimeng_status_text(task.raw));
    }
  }
  if (!submit_id.empty()) {
    // Read before `raw` may be moved from.
    Json queue_info = jimeng_queue_info(raw);
    // For a queried task `owned` points to the same object as `raw`, so `raw` must not be read
    // after this move.
    Json kept = owned != nullptr ? Json(std::move(*owned)) : Json(raw);
    throw JimengPendingError(submit_id, std::string(kind), std::move(queue_info), std::move(kept));
  }
  throw Error(502, "即梦 CLI 未返回可用媒体结果：" + jimeng_status_text(raw));
}

}  // namespace

std::vector<std::string> jimeng_store_outputs(const JimengCall& call, const Json& raw, std::string_view kind,
                                              bool allow_query, const fs::path& download_dir) {
  // Passes no owner, so a pending error copies the reply and the caller's stays intact.
  return store_outputs(call, raw, kind, allow_query, download_dir, nullptr);
}

// The download folder in `task` must still exist during this call, as files are copied out of it.
// After a pending error task.raw has been moved from.
std::vector<std::string> jimeng_store_queried(const JimengCall& call, QueriedTask& task, std::string_view kind) {
  return store_outputs(call, task.raw, kind, false, task.downloads.path(), &task.raw);
}

std::string jimeng_status_text(const Json& value) {
  // Objects and arrays are shown as JSON, anything else as its plain text form; both are then
  // quoted as outside text for use in error messages.
  const std::string text = value.is_object() || value.is_array() ? json::dump(value) : value::text_form(value);
  return http::quote_outside(text, keys::Scrubber{});
}

}  // namespace morvat::jimeng
