#pragma once
// The generation history listing and deletion, and a page's place in the local ComfyUI queue.
// All three answer 200; failures of the history routes show in the body.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/shared_state.hpp"
#include "diagnostics/console.hpp"
#include "generation/history.hpp"

namespace morvat::comfy {

namespace fs = std::filesystem;

// The ordering key of the listing: the record's "timestamp" when it is a JSON number, else 0.
double sort_key(const Json& record);

// The records of `type` (a record without one is "zimage"; empty: every type) whose "images" is
// a non-empty list, newest first (stable). No file: []. A file that cannot be read or is not a
// list of objects prints "读取历史文件失败: <error>" and answers []; a read the storage fails
// (files::is_storage_failure) throws std::system_error instead.
Json history_listing(const fs::path& history_file, std::string_view type,
                     const diagnostics::LineSink& console);

// The compact JSON of history_listing's reply, remembered per type for the version of the file
// they were made from (generation::history_records: the records kept while the file keeps its
// stamp), so repeated listings of a large history neither read nor serialise it again. A failed
// reading is never remembered. Thread-safe: a read that comes while another reads the file waits
// for it (the start's first reading among them) instead of parsing it a second time beside it.
class HistoryListings {
 public:
  std::string body(const fs::path& history_file, std::string_view type, const diagnostics::LineSink& console);

 private:
  static constexpr std::size_t kMaxTypes = 3;  // bounds the memory: each reply may be tens of MB
  std::mutex reading_;  // one reading at a time: one that comes meanwhile waits and finds it kept
  std::mutex mutex_;
  std::shared_ptr<const generation::HistoryRecords> records_;
  std::vector<std::pair<std::string, std::string>> bodies_;  // (type, body)
};

// The local file a media URL names, if any (the media store's lookup).
using LocalFileOfUrl = std::function<std::optional<fs::path>(std::string_view url)>;

// Removes one record: of those whose timestamp lies within 0.001 s of `timestamp` (a stored
// value that is not a number matches by its text against the request's shortest text, "12.0"),
// the nearest, the last in file order among equally near ones. The rewrite is atomic and made
// under `history_lock`; then the files of the record's "images" are removed (failures printed
// as "Failed to delete file <path>: <error>"). Answers {"success": true} or {"success": false,
// "message": ...} ("History file not found", "Record not found", or the error's text, printed
// with "Delete history error: ").
Json delete_history(const fs::path& history_file, std::mutex& history_lock, double timestamp,
                    const LocalFileOfUrl& file_of_url, const diagnostics::LineSink& console);

// {"total": entries of the queue, "position": 1-based place of the first entry of `client_id`,
// 0 when none}. Takes only the queue lock.
Json queue_status(SharedState& shared, std::string_view client_id);

}  // namespace morvat::comfy
