#include "generation/history.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/files.hpp"
#include "core/text.hpp"

namespace morvat::generation {

namespace {

// The records of a file read whole, or nullopt when its content cannot serve as a history (not
// UTF-8, not JSON). A byte order mark does not parse, as with the reference reader.
std::optional<Json> parse_history_text(const std::string& text) {
  if (!text::is_valid_utf8(text)) return std::nullopt;
  try {
    return json::parse(text, {.reject_bom = true});
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
}

}  // namespace

Json read_history(const fs::path& file) {
  const auto text = files::read(file);
  if (!text) return Json::array();
  Json records = json::parse(*text);
  if (!records.is_array()) throw std::runtime_error("the history file does not hold a list");
  return records;
}

void write_history(const fs::path& file, const Json& records) {
  files::write_atomic(file, json::dump_pretty(records, 4));
}

void save_to_history(const fs::path& file, std::mutex& history_lock, Json& record, double now) {
  std::lock_guard lock(history_lock);
  Json records = Json::array();
  // A failure of the storage escapes here and the file stays as it is.
  const files::StoreFile found = files::read_store_file(file);
  if (found.found != files::StoreFile::Found::Nothing) {
    std::optional<Json> parsed;
    if (found.found == files::StoreFile::Found::Bytes) parsed = parse_history_text(found.bytes);
    if (!parsed) {
      // Unusable content is set aside first, so the rewrite below never loses it.
      files::keep_backup(file);
    } else if (!parsed->is_array()) {
      throw HistoryNotAList("the history file does not hold a list: " + file.string());
    } else {
      records = std::move(*parsed);
    }
  }
  if (record.is_object() && !record.contains("timestamp")) record["timestamp"] = now;

  Json next = Json::array();
  next.get_ref<Json::array_t&>().reserve(std::min(records.size() + 1, kHistoryLimit));
  next.push_back(record);
  for (auto& r : records) {
    if (next.size() >= kHistoryLimit) break;
    next.push_back(std::move(r));
  }
  write_history(file, next);
}

void save_to_history(const fs::path& file, std::mutex& history_lock, Json&& record, double now) {
  Json own = std::move(record);
  save_to_history(file, history_lock, own, now);
}

}  // namespace morvat::generation
