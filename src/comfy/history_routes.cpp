/*
 * Lists the generation history as compact JSON, deletes single records with their media, and tells
 * a client its place in the queue. Both listing calls get their records through listed_records and
 * hand them to listing_of, which filters, sorts and joins the kept texts; HistoryListings also
 * keeps the finished replies until the records change. Deletion picks its record from the same
 * kind of snapshot, under the caller's history lock. Listing failures pass through absorb_failure,
 * which chooses between an empty list and an error of the request.
 */
#include "comfy/history_routes.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/numbers.hpp"
#include "core/storage_errors.hpp"
#include "core/value.hpp"
#include "generation/history.hpp"

namespace morvat::comfy {

double sort_key(const Json& record) {
  const Json* t = value::get(record, "timestamp");
  return t != nullptr && t->is_number() ? t->get<double>() : 0.0;
}

namespace {

// The compact JSON of the listing of `records`: their kept texts, filtered and ordered, each made
// compact. Throws for a record that is no object.
std::string listing_of(const generation::HistoryRecords& records, std::string_view type) {
  if (!records.all_objects) throw std::runtime_error("a history record is not an object");
  std::vector<const generation::HistoryRecordFacts*> kept;
  kept.reserve(records.records.size());
  std::size_t bytes = 2;
  for (const generation::HistoryRecordFacts& r : records.records) {
    if (!type.empty()) {
      // A record whose type is present but not text has no type_text, so it matches no named type
      // and shows only in the unfiltered listing.
      if (r.type_absent ? type != "zimage" : !(r.type_text && *r.type_text == type)) continue;
    }
    if (!r.has_images) continue;
    // These pointers lead into `records`, which the caller must keep alive and unchanged until the
    // text is built.
    kept.push_back(&r);
    // One extra byte per record pays for its comma: kept texts of 10 and 20 bytes reserve 2 + 11 +
    // 21 = 34.
    bytes += r.end - r.begin + 1;
  }
  std::stable_sort(kept.begin(), kept.end(), [](const generation::HistoryRecordFacts* a,
                                                const generation::HistoryRecordFacts* b) {
    return a->sort_key > b->sort_key;
  });
  std::string out;
  out.reserve(bytes);
  out.push_back('[');
  for (const generation::HistoryRecordFacts* r : kept) {
    if (out.size() > 1) out.push_back(',');
    generation::append_compact(out, records.text_of(*r));
  }
  out.push_back(']');
  return out;
}

// The records the listing reads; nullptr when there is no file.
std::shared_ptr<const generation::HistoryRecords> listed_records(const fs::path& history_file) {
  if (!fs::exists(history_file)) return nullptr;
  return generation::history_records(history_file);
}

// Called in the handler of a failed listing, which then answers an empty list. A failure of the
// storage itself (no descriptor, an I/O error, no permission) is rethrown instead, as the
// request's error: the user's history is not empty.
void absorb_failure(const diagnostics::LineSink& console, const std::exception& e) {
  // The bare throw passes on the exception being handled, so this may run only inside a catch
  // block; elsewhere it would end the program.
  if (files::is_storage_failure(e)) throw;
  console(std::string("读取历史文件失败: ") + e.what());
}

}  // namespace

Json history_listing(const fs::path& history_file, std::string_view type,
                     const diagnostics::LineSink& console) {
  try {
    const auto records = listed_records(history_file);
    return records ? json::parse(listing_of(*records, type)) : Json::array();
  } catch (const std::exception& e) {
    absorb_failure(console, e);
    return Json::array();
  }
}

std::string HistoryListings::body(const fs::path& history_file, std::string_view type,
                                  const diagnostics::LineSink& console) {
  // Held for the whole call and always taken before mutex_, so a second caller waits here and then
  // finds the first one's reply.
  std::lock_guard reading(reading_);
  std::shared_ptr<const generation::HistoryRecords> records;
  try {
    records = listed_records(history_file);
    if (!records) return "[]";
    {
      std::lock_guard lock(mutex_);
      // Comparing pointers is enough to recognise the version: records_ keeps the old object
      // alive, so a newer one cannot reappear at its address.
      if (records == records_) {
        for (const auto& [known, body] : bodies_) {
          if (known == type) return body;
        }
      }
    }
    std::string body = listing_of(*records, type);
    std::lock_guard lock(mutex_);
    // Replies of an older version must go before the new one is added, or another type would still
    // be answered from the old records.
    if (records != records_) {
      records_ = records;
      bodies_.clear();
    }
    // Drops the reply added longest ago, however recently it was used: with three types kept, a
    // fourth pushes out the first.
    if (bodies_.size() >= kMaxTypes) bodies_.erase(bodies_.begin());
    bodies_.emplace_back(std::string(type), body);
    return body;
  } catch (const std::exception& e) {
    absorb_failure(console, e);
    return "[]";
  }
}

namespace {

// How far a record lies from the requested time; nullopt when it does not match.
std::optional<double> distance(const generation::HistoryRecordFacts& record, double timestamp,
                               const std::string& requested_text) {
  using Time = generation::HistoryRecordFacts::Time;
  // A missing timestamp counts as 0, so a request for 0.0004 matches such a record at distance
  // 0.0004, while one for 5 does not.
  if (record.time == Time::Absent) return std::abs(timestamp) < 0.001 ? std::optional(std::abs(timestamp)) : std::nullopt;
  if (record.time == Time::Number) {
    const double d = std::abs(record.timestamp - timestamp);
    return d < 0.001 ? std::optional(d) : std::nullopt;
  }
  return record.timestamp_text == requested_text ? std::optional(0.0) : std::nullopt;
}

Json failure(std::string message) { return Json{{"success", false}, {"message", std::move(message)}}; }

}  // namespace

Json delete_history(const fs::path& history_file, std::mutex& history_lock, double timestamp,
                    const LocalFileOfUrl& file_of_url, const diagnostics::LineSink& console) {
  Json target;
  try {
    if (!fs::exists(history_file)) return failure("History file not found");
    const std::string requested_text = num::float_repr(timestamp);
    // Held over both the reading and the rewrite, because `chosen` is an index into this snapshot
    // and another writer in between could shift the records.
    std::lock_guard lock(history_lock);
    const std::shared_ptr<const generation::HistoryRecords> records = generation::history_records(history_file);
    if (!records) return failure("Record not found");
    if (!records->all_objects) throw std::runtime_error("a history record is not an object");
    std::optional<std::size_t> chosen;
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < records->records.size(); ++i) {
      const auto d = distance(records->records[i], timestamp, requested_text);
      // For a request of 100.0003, records at 100.0000 and 100.0004 lie 0.0003 and 0.0001 away, so
      // the second wins; "<=" lets a later equal one replace an earlier.
      if (d && *d <= best) {
        best = *d;
        chosen = i;
      }
    }
    if (!chosen) return failure("Record not found");
    // The record goes before its media: if the rewrite throws, the handler returns and no file has
    // been touched. The lock ends with this block, so the files are removed without it.
    target = generation::remove_history_record(history_file, *records, *chosen);
  } catch (const std::exception& e) {
    console(std::string("Delete history error: ") + e.what());
    return failure(files::failure_text(e));
  }
  const Json* images = value::get(target, "images");
  if (images != nullptr && images->is_array()) {
    for (const Json& url : *images) {
      if (!url.is_string()) continue;
      const auto path = file_of_url(url.get_ref<const std::string&>());
      std::error_code ec;
      // symlink_status looks at the link itself, so a link whose target is gone still counts as
      // existing and is removed.
      if (!path || !fs::exists(fs::symlink_status(*path, ec))) continue;
      if (fs::is_directory(fs::symlink_status(*path, ec))) {
        console("Failed to delete file " + path->string() + ": is a directory");
      } else if (!fs::remove(*path, ec) && ec) {
        console("Failed to delete file " + path->string() + ": " + ec.message());
      }
    }
  }
  return Json{{"success", true}};
}

Json queue_status(SharedState& shared, std::string_view client_id) {
  std::int64_t total = 0;
  std::int64_t position = 0;
  {
    std::lock_guard lock(shared.queue_lock);
    total = static_cast<std::int64_t>(shared.queue.size());
    for (std::size_t i = 0; i < shared.queue.size(); ++i) {
      const Json* c = value::get(shared.queue[i], "client_id");
      if (c != nullptr && c->is_string() && c->get_ref<const std::string&>() == client_id) {
        position = static_cast<std::int64_t>(i) + 1;
        break;
      }
    }
  }
  return Json{{"total", total}, {"position", position}};
}

}  // namespace morvat::comfy
