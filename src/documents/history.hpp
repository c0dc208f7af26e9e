#pragma once
// The generation history file (history.json of the user data folder): one JSON array of records,
// newest first, at most 5000, written whole (UTF-8 kept, indent 4). Writers hold the history lock
// for the read and the rewrite; the rewrite replaces the file in one step, so a reader without
// the lock never meets half a file.
#include <cstddef>
#include <filesystem>
#include <mutex>

#include "core/json.hpp"

namespace morvat::documents {

namespace fs = std::filesystem;

inline constexpr std::size_t kHistoryLimit = 5000;

// The records of the file; an absent file is an empty list. Throws when the file cannot be read,
// is not JSON or is not an array.
Json read_history(const fs::path& file);

// Replaces the file with `records` (atomic, indent 4, UTF-8 kept). Throws std::system_error.
void write_history(const fs::path& file, const Json& records);

// Under `history_lock`: reads the file, sets "timestamp" to `now` (seconds) only when the record
// has none, puts the record at the head, keeps the first 5000 records and rewrites the file.
// Throws when the file cannot be read or written (it is then unchanged).
void save_to_history(const fs::path& file, std::mutex& history_lock, Json record, double now);

}  // namespace morvat::documents
