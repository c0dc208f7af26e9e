/*
 * Keeps a JSON list of records on disk, newest first; save_to_history runs the read and the
 * rewrite under one lock, so two saves cannot lose each other's record.
 */
#include "documents/history.hpp"

#include <stdexcept>
#include <utility>

#include "core/files.hpp"

namespace morvat::documents {

Json read_history(const fs::path& file) {
  const auto text = files::read(file);
  if (!text) {
    // Only an absent file counts as empty: taking any failed read so would let a save overwrite
    // the stored records.
    if (!fs::exists(file)) return Json::array();
    throw std::runtime_error("cannot read " + file.string());
  }
  Json records = json::parse(*text);
  if (!records.is_array()) throw std::runtime_error("the history file does not hold a list");
  return records;
}

void write_history(const fs::path& file, const Json& records) {
  files::write_atomic(file, json::dump_pretty(records, 4));
}

void save_to_history(const fs::path& file, std::mutex& history_lock, Json record, double now) {
  if (record.is_object() && !record.contains("timestamp")) record["timestamp"] = now;
  std::lock_guard lock(history_lock);
  Json records = read_history(file);
  Json next = Json::array();
  next.push_back(std::move(record));
  for (auto& r : records) {
    // The new record counts too: a file of 5000 keeps its first 4999.
    if (next.size() >= kHistoryLimit) break;
    next.push_back(std::move(r));
  }
  write_history(file, next);
}

}  // namespace morvat::documents
