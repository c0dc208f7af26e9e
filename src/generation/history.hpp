#pragma once
// The generation history file (history.json of the user data folder): one JSON array of records,
// newest first, at most 5000, written whole (UTF-8 kept, indent 4). Writers hold the history lock
// for the read and the rewrite; the rewrite replaces the file in one step, so a reader without
// the lock never meets half a file.
//
// Every image route that finishes a result appends it with save_to_history; the history routes
// list and delete records. Nothing else writes the file.
//
// The records as this process last wrote or read them are kept (for one file at a time) while the
// file keeps its stamp: the file's text as the program writes it and, per record, where its text
// lies and what the listing and the deletion look at. A change then splices one record's text
// into the kept text and writes it once, and the next listing parses nothing; a file changed by
// anyone else has another stamp and is read again.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_stamp.hpp"
#include "core/json.hpp"

namespace morvat::generation {

namespace fs = std::filesystem;

inline constexpr std::size_t kHistoryLimit = 5000;

// The records of the file; an absent file is an empty list. Throws when the file cannot be read,
// is not JSON or is not an array.
Json read_history(const fs::path& file);

// Replaces the file with `records` (atomic, indent 4, UTF-8 kept). Throws std::system_error.
void write_history(const fs::path& file, const Json& records);

// Thrown when the file holds JSON that is not a list: the save refuses to replace it.
struct HistoryNotAList : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Under `history_lock`: reads the file, sets "timestamp" to `now` (seconds) only when the record
// has none (the caller's record gains it too), puts the record at the head, keeps the first 5000
// records and rewrites the file.
//
// A file that is not UTF-8 or does not parse (or a folder in its place) counts as an empty
// history: it is first kept byte for byte as "history.json.bak-<local time>" (a fresh name, never
// replacing another), then the new file holds the record alone. A file whose JSON is not a list
// throws HistoryNotAList and stays as it is; a read or write the storage fails throws
// std::system_error and leaves the old file. Nothing is logged.
void save_to_history(const fs::path& file, std::mutex& history_lock, Json& record, double now);
void save_to_history(const fs::path& file, std::mutex& history_lock, Json&& record, double now);

// The file, its lock and the clock bound together, for the writers that append results.
struct HistoryStore {
  fs::path file;
  std::mutex& lock;
  std::function<double()> now;  // seconds since the epoch, with fraction

  void save(Json& record) const { save_to_history(file, lock, record, now()); }
};

// What the listing and the deletion read of one record.
struct HistoryRecordFacts {
  std::size_t begin = 0;  // its text in HistoryRecords::text: the record as the file writes it
  std::size_t end = 0;
  bool object = true;
  // "type": absent, a text (type_text), or another value.
  bool type_absent = true;
  std::optional<std::string> type_text;
  bool has_images = false;  // "images" is a non-empty list
  double sort_key = 0;      // "timestamp" when it is a number, else 0
  // "timestamp": absent, a number (timestamp), or another value read by its text (timestamp_text).
  enum class Time { Absent, Number, Other } time = Time::Absent;
  double timestamp = 0;
  std::string timestamp_text;
};

// The records of one version of the file.
struct HistoryRecords {
  files::Stamp stamp;
  // The stamp alone stands for the text (files::settled); set once a later reading found the
  // same bytes after the tick of the file's time.
  mutable std::atomic<bool> settled = false;
  bool text_is_file = false;  // `text` is the file's bytes
  std::string text;           // write_history's text of these records
  std::vector<HistoryRecordFacts> records;
  bool all_objects = true;

  std::string_view text_of(const HistoryRecordFacts& r) const { return std::string_view(text).substr(r.begin, r.end - r.begin); }
};

// The records of the file as it is now: the kept ones while the file keeps their stamp, else read
// (and kept). nullptr when there is no file. Throws as read_history does.
std::shared_ptr<const HistoryRecords> history_records(const fs::path& file);

// Under `history_lock`, with `from` just taken from history_records: replaces the file with
// `from`'s records but the one at `index` (kept as the new version) and returns that record.
// Throws std::system_error when the file cannot be written; it then stays as it was.
Json remove_history_record(const fs::path& file, const HistoryRecords& from, std::size_t index);

// The compact JSON of a record's text as the file writes it (its blanks and line breaks outside
// strings left out).
void append_compact(std::string& out, std::string_view pretty);

}  // namespace morvat::generation
