#pragma once
// What a Jimeng tool run produced, stored as local media: web URLs are downloaded into the results
// folder (assets/output), files the tool downloaded are copied there, and a reply that names no
// media is asked for once more by its submit id ("query_result"). A task still queued after that
// is JimengPendingError (answered 202 by the App), not a failure.
//
// The tool's own files are trusted only where it was told to put them: each query_result run gets
// a fresh download folder of its own under data/jimeng-downloads (0700), removed when the run's
// QueriedTask goes. A file there is copied when it is a regular file with one of the twelve media
// extensions whose first bytes are an image or a video; a file directly in the results folder
// keeps its URL; every other path is skipped like a missing file.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "jimeng/tool_call.hpp"

namespace morvat {
struct Locations;
}

namespace morvat::jimeng {

// A download folder of one query_result run; removed with everything in it when this goes.
class DownloadFolder {
 public:
  // A new folder data/jimeng-downloads/<random>, readable by this user only. Throws
  // std::system_error.
  static DownloadFolder create(const Locations& loc);
  DownloadFolder() = default;
  DownloadFolder(DownloadFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  DownloadFolder& operator=(DownloadFolder&& other) noexcept;
  DownloadFolder(const DownloadFolder&) = delete;
  DownloadFolder& operator=(const DownloadFolder&) = delete;
  ~DownloadFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Removes what an interrupted run left in data/jimeng-downloads (called at start); a
// data/jimeng-downloads that is a link is left alone.
void remove_download_leftovers(const Locations& loc);

// The tool's answer to "query_result" for a submit id, with the folder its files went to.
struct QueriedTask {
  Json raw;
  DownloadFolder downloads;
};

// Runs query_result --submit_id=<id> --download_dir=<a fresh folder> with the time-out
// min(300, poll seconds + 60). The runner's errors (400, 502, 504) pass unchanged.
QueriedTask jimeng_query_result(const JimengCall& call, std::string_view submit_id, std::string_view kind = "image");

// The local URL of a file the tool reported (see the rules at the top), or "". `download_dir`:
// the folder this call told the tool to use (empty: none). The copy is named "VID-..." for kind
// "video", else "MV-...", with the file's own extension lower-cased.
std::string jimeng_local_output_url(const JimengCall& call, std::string_view path, std::string_view kind,
                                    const std::filesystem::path& download_dir = {});

// One media value of a reply stored: a local media URL as it is; a web URL downloaded (a video
// keeps its web URL when that fails; an image's failure is Error 502); a file:// URL, a WSL
// /mnt/ path (in WSL mode) or a path through jimeng_local_output_url. "" when nothing usable.
std::string jimeng_store_output_value(const JimengCall& call, std::string_view value, std::string_view kind = "image",
                                      const std::filesystem::path& download_dir = {});

// Every media value of the reply stored, in order, each URL once; never empty. A value that fails
// to be stored fails the call and removes the copies and downloads made before it. Throws Error 502
// "即梦生成失败：<reason>" for a failed task (nothing stored), asks again by submit id once (when
// allowed) and then throws JimengPendingError; Error 502 "即梦 CLI 未返回可用媒体结果：<reply>"
// without a submit id, "即梦任务已返回但没有下载到媒体：<re-query's reply>" when the re-query's
// storing fails with 502.
std::vector<std::string> jimeng_store_outputs(const JimengCall& call, const Json& raw, std::string_view kind = "image",
                                              bool allow_query = true, const std::filesystem::path& download_dir = {});

// The storing of a query_result answer (never asking again), for the media query route. A
// pending error takes the answer over (it can hold megabytes of tool output): `task.raw` is then
// left null.
std::vector<std::string> jimeng_store_queried(const JimengCall& call, QueriedTask& task,
                                              std::string_view kind = "image");

// An answer as error details quote it: JSON (", ", ": ", UTF-8 kept) for objects and arrays, the
// plain text form otherwise; its head as every outside quote (http::quote_outside).
std::string jimeng_status_text(const Json& value);

}  // namespace morvat::jimeng
