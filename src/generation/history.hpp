#pragma once
// The generation history file (history.json of the user data folder): one JSON array of records,
// newest first, at most 5000, written whole (UTF-8 kept, indent 4). Writers hold the history lock
// for the read and the rewrite; the rewrite replaces the file in one step, so a reader without
// the lock never meets half a file.
//
// Every image route that finishes a result appends it with save_to_history; the history routes
// list and delete records. Nothing else writes the file.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>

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

}  // namespace morvat::generation
