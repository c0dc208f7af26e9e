#include "generation/history.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/files.hpp"
#include "core/value.hpp"

namespace morvat::generation {

namespace {

constexpr std::string_view kOpen = "[\n    ";
constexpr std::string_view kBetween = ",\n    ";
constexpr std::string_view kClose = "\n]";

// The records of a file read whole, or nullopt when its content cannot serve as a history (not
// UTF-8, not JSON), read as every path of the store reads it.
std::optional<Json> parse_history_text(const std::string& text) {
  try {
    return files::parse_store_text(text);
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
}

// Appends a record's text as the file's list holds it: its own indented form, every line after
// the first indented once more. Strings hold no line break of their own (it is escaped), so every
// line break is one of the layout's.
void append_piece(std::string& out, const Json& record) {
  const std::string own = json::dump_pretty(record, 4);
  std::string_view rest = own;
  for (std::size_t at = rest.find('\n'); at != std::string_view::npos; at = rest.find('\n')) {
    out.append(rest.substr(0, at + 1)).append("    ");
    rest.remove_prefix(at + 1);
  }
  out.append(rest);
}

std::string piece_of(const Json& record) {
  std::string out;
  append_piece(out, record);
  return out;
}

HistoryRecordFacts facts_of(const Json& record) {
  HistoryRecordFacts f;
  f.object = record.is_object();
  if (!f.object) return f;
  if (const Json* t = value::get(record, "type")) {
    f.type_absent = false;
    if (t->is_string()) f.type_text = t->get<std::string>();
  }
  const Json* images = value::get(record, "images");
  f.has_images = images != nullptr && images->is_array() && !images->empty();
  if (const Json* t = value::get(record, "timestamp")) {
    if (t->is_number()) {
      f.time = HistoryRecordFacts::Time::Number;
      f.timestamp = f.sort_key = t->get<double>();
    } else {
      f.time = HistoryRecordFacts::Time::Other;
      f.timestamp_text = t->is_string() ? t->get<std::string>() : value::text_form(*t);
    }
  }
  return f;
}

// Builds the text of a list of records from their pieces, in order.
class RecordsBuilder {
 public:
  explicit RecordsBuilder(std::size_t bytes) { out_->text.reserve(bytes + kOpen.size() + kClose.size()); }

  void add(std::string_view piece, HistoryRecordFacts facts) {
    begin();
    facts.begin = out_->text.size();
    out_->text.append(piece);
    end(std::move(facts));
  }
  void add(const Json& record) {
    begin();
    HistoryRecordFacts facts = facts_of(record);
    facts.begin = out_->text.size();
    append_piece(out_->text, record);
    end(std::move(facts));
  }

  std::shared_ptr<HistoryRecords> finish() {
    out_->text.append(out_->records.empty() ? std::string_view("[]") : kClose);
    return std::move(out_);
  }

 private:
  void begin() { out_->text.append(out_->records.empty() ? kOpen : kBetween); }
  void end(HistoryRecordFacts facts) {
    facts.end = out_->text.size();
    out_->all_objects = out_->all_objects && facts.object;
    out_->records.push_back(std::move(facts));
  }

  std::shared_ptr<HistoryRecords> out_ = std::make_shared<HistoryRecords>();
};

std::shared_ptr<HistoryRecords> records_of(const Json& records, std::optional<std::string_view> bytes) {
  RecordsBuilder builder(bytes ? bytes->size() : 0);
  for (const Json& r : records) builder.add(r);
  std::shared_ptr<HistoryRecords> out = builder.finish();
  out->text_is_file = bytes && *bytes == out->text;
  return out;
}

// The one kept version, for the file it was read from or written to.
struct Kept {
  std::mutex mutex;
  fs::path file;
  std::shared_ptr<const HistoryRecords> records;
};

Kept& kept() {
  static Kept k;
  return k;
}

std::shared_ptr<const HistoryRecords> kept_for(const fs::path& file) {
  Kept& k = kept();
  std::lock_guard guard(k.mutex);
  return k.file == file ? k.records : nullptr;
}

void keep(const fs::path& file, std::shared_ptr<const HistoryRecords> records) {
  Kept& k = kept();
  std::lock_guard guard(k.mutex);
  k.file = file;
  k.records = std::move(records);
}

// The kept version when the file is still the one it describes: the same stamp, and (while the
// stamp alone cannot tell) the same bytes. `stamp` is the file's, taken after `began`.
std::shared_ptr<const HistoryRecords> kept_matching(const fs::path& file, const files::Stamp& stamp,
                                                    std::int64_t began) {
  std::shared_ptr<const HistoryRecords> found = kept_for(file);
  if (!found || found->stamp != stamp) return nullptr;
  if (found->settled) return found;
  if (!found->text_is_file) return nullptr;
  const std::optional<std::string> bytes = files::read(file);
  if (!bytes || *bytes != found->text) return nullptr;
  if (!files::settled(stamp, began)) return found;
  found->settled = true;  // seen whole after its tick: from now on the stamp alone stands for it
  return found;
}

// Writes `next` as the file's new version and keeps it.
void write_and_keep(const fs::path& file, const std::shared_ptr<HistoryRecords>& next) {
  files::write_atomic(file, next->text);
  next->text_is_file = true;
  next->settled = false;  // written just now: within the tick of this very moment
  if (const std::optional<files::Stamp> stamp = files::stamp(file)) {
    next->stamp = *stamp;
    keep(file, next);
  } else {
    keep(file, nullptr);
  }
}

}  // namespace

Json read_history(const fs::path& file) {
  const auto text = files::read(file);
  if (!text) return Json::array();
  Json records = files::parse_store_text(*text);
  if (!records.is_array()) throw std::runtime_error("the history file does not hold a list");
  return records;
}

void write_history(const fs::path& file, const Json& records) {
  files::write_atomic(file, json::dump_pretty(records, 4));
}

std::shared_ptr<const HistoryRecords> history_records(const fs::path& file) {
  const std::int64_t began = files::now_ns();
  const std::optional<files::Stamp> stamp = files::stamp(file);
  if (!stamp) return nullptr;
  if (auto found = kept_matching(file, *stamp, began)) return found;
  const std::optional<std::string> bytes = files::read(file);
  if (!bytes) return nullptr;
  const Json records = files::parse_store_text(*bytes);
  if (!records.is_array()) throw std::runtime_error("the history file does not hold a list");
  std::shared_ptr<HistoryRecords> out = records_of(records, *bytes);
  out->stamp = *stamp;
  out->settled = files::settled(*stamp, began);
  keep(file, out);
  return out;
}

void save_to_history(const fs::path& file, std::mutex& history_lock, Json& record, double now) {
  std::lock_guard lock(history_lock);
  const std::int64_t began = files::now_ns();
  std::shared_ptr<const HistoryRecords> current;
  if (const std::optional<files::Stamp> stamp = files::stamp(file)) current = kept_matching(file, *stamp, began);
  if (!current) {
    Json records = Json::array();
    std::optional<std::string> bytes;
    // A failure of the storage escapes here and the file stays as it is.
    files::StoreFile found = files::read_store_file(file);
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
        bytes = std::move(found.bytes);
      }
    }
    current = records_of(records, bytes);
  }
  if (record.is_object() && !record.contains("timestamp")) record["timestamp"] = now;

  // The new record's text, then the kept texts of the others: nothing else is written anew.
  const std::string piece = piece_of(record);
  const std::size_t others = std::min(current->records.size(), kHistoryLimit - 1);
  RecordsBuilder next(piece.size() + (others == 0 ? 0 : current->records[others - 1].end) + kBetween.size());
  next.add(piece, facts_of(record));
  for (std::size_t i = 0; i < others; ++i) next.add(current->text_of(current->records[i]), current->records[i]);
  write_and_keep(file, next.finish());
}

void save_to_history(const fs::path& file, std::mutex& history_lock, Json&& record, double now) {
  Json own = std::move(record);
  save_to_history(file, history_lock, own, now);
}

Json remove_history_record(const fs::path& file, const HistoryRecords& from, std::size_t index) {
  const HistoryRecordFacts& gone = from.records.at(index);
  RecordsBuilder next(from.text.size());
  for (std::size_t i = 0; i < from.records.size(); ++i) {
    if (i != index) next.add(from.text_of(from.records[i]), from.records[i]);
  }
  Json record = json::parse(from.text_of(gone));
  write_and_keep(file, next.finish());
  return record;
}

void append_compact(std::string& out, std::string_view pretty) {
  // Written through a pointer into room made first: the compact text is never longer.
  const std::size_t at = out.size();
  out.resize(at + pretty.size());
  char* to = out.data() + at;
  const char* p = pretty.data();
  const char* const end = p + pretty.size();
  while (p < end) {
    const char c = *p++;
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    *to++ = c;
    if (c != '"') continue;
    // A string, copied as it is up to its closing quote.
    const char* from = p;
    while (p < end && *p != '"') p += *p == '\\' ? 2 : 1;
    p = std::min(p, end);
    to = std::copy(from, p, to);
    if (p < end) *to++ = *p++;
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
}

}  // namespace morvat::generation
