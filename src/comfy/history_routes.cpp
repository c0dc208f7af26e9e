#include "comfy/history_routes.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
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

// history_listing without its failure handling.
Json listing_or_throw(const fs::path& history_file, std::string_view type) {
  if (!fs::exists(history_file)) return Json::array();
  Json records = generation::read_history(history_file);
  std::vector<Json*> kept;
  kept.reserve(records.size());
  for (Json& r : records) {
    if (!r.is_object()) throw std::runtime_error("a history record is not an object");
    if (!type.empty()) {
      const Json* t = value::get(r, "type");
      if (t == nullptr ? type != "zimage" : !(t->is_string() && t->get_ref<const std::string&>() == type)) continue;
    }
    const Json* images = value::get(r, "images");
    if (images == nullptr || !images->is_array() || images->empty()) continue;
    kept.push_back(&r);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Json* a, const Json* b) { return sort_key(*a) > sort_key(*b); });
  Json out = Json::array();
  for (Json* r : kept) out.push_back(std::move(*r));
  return out;
}

// Called in the handler of a failed listing, which then answers an empty list. A failure of the
// storage itself (no descriptor, an I/O error, no permission) is rethrown instead, as the
// request's error: the user's history is not empty.
void absorb_failure(const diagnostics::LineSink& console, const std::exception& e) {
  if (files::is_storage_failure(e)) throw;
  console(std::string("读取历史文件失败: ") + e.what());
}

}  // namespace

Json history_listing(const fs::path& history_file, std::string_view type,
                     const diagnostics::LineSink& console) {
  try {
    return listing_or_throw(history_file, type);
  } catch (const std::exception& e) {
    absorb_failure(console, e);
    return Json::array();
  }
}

std::string HistoryListings::body(const fs::path& history_file, std::string_view type,
                                  const diagnostics::LineSink& console) {
  // Taken before the file is read: a replacement made meanwhile has another stamp.
  const std::optional<files::Stamp> stamp = files::stamp(history_file);
  {
    std::lock_guard lock(mutex_);
    if (stamp && stamp == stamp_) {
      for (const auto& [known, body] : bodies_) {
        if (known == type) return body;
      }
    }
  }
  std::string body;
  try {
    body = json::dump_compact(listing_or_throw(history_file, type));
  } catch (const std::exception& e) {
    absorb_failure(console, e);
    return json::dump_compact(Json::array());
  }
  if (!stamp) return body;
  std::lock_guard lock(mutex_);
  if (stamp != stamp_) {
    stamp_ = stamp;
    bodies_.clear();
  }
  if (bodies_.size() >= kMaxTypes) bodies_.erase(bodies_.begin());
  bodies_.emplace_back(std::string(type), body);
  return body;
}

namespace {

// How far a record lies from the requested time; nullopt when it does not match.
std::optional<double> distance(const Json& record, double timestamp, const std::string& requested_text) {
  const Json* stored = value::get(record, "timestamp");
  if (stored == nullptr) return std::abs(timestamp) < 0.001 ? std::optional(std::abs(timestamp)) : std::nullopt;
  if (stored->is_number()) {
    const double d = std::abs(stored->get<double>() - timestamp);
    return d < 0.001 ? std::optional(d) : std::nullopt;
  }
  const std::string text = stored->is_string() ? stored->get<std::string>() : value::text_form(*stored);
  return text == requested_text ? std::optional(0.0) : std::nullopt;
}

Json failure(std::string message) { return Json{{"success", false}, {"message", std::move(message)}}; }

}  // namespace

Json delete_history(const fs::path& history_file, std::mutex& history_lock, double timestamp,
                    const LocalFileOfUrl& file_of_url, const diagnostics::LineSink& console) {
  Json target;
  try {
    if (!fs::exists(history_file)) return failure("History file not found");
    const std::string requested_text = num::float_repr(timestamp);
    std::lock_guard lock(history_lock);
    Json records = generation::read_history(history_file);
    std::optional<std::size_t> chosen;
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (!records[i].is_object()) throw std::runtime_error("a history record is not an object");
      const auto d = distance(records[i], timestamp, requested_text);
      if (d && *d <= best) {
        best = *d;
        chosen = i;
      }
    }
    if (!chosen) return failure("Record not found");
    target = std::move(records[*chosen]);
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(*chosen));
    generation::write_history(history_file, records);
  } catch (const std::exception& e) {
    console(std::string("Delete history error: ") + e.what());
    return failure(e.what());
  }
  const Json* images = value::get(target, "images");
  if (images != nullptr && images->is_array()) {
    for (const Json& url : *images) {
      if (!url.is_string()) continue;
      const auto path = file_of_url(url.get_ref<const std::string&>());
      std::error_code ec;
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
