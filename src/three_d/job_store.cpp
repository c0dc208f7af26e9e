/*
 * Holds records, cancel flags and file versions in three maps keyed by task id, and mirrors each
 * record change to job.json in two phases. The functions ending in _locked expect the caller to
 * hold mutex_; where they change a record they return a numbered Snapshot, which the public method
 * writes once the lock is released. create() is what makes a flag, so a job only loaded from disk
 * has none. Reading can itself change a record: an unfinished job from an earlier process is
 * rewritten on its first load.
 */
#include "three_d/job_store.hpp"

#include <array>
#include <system_error>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "three_d/agent_context.hpp"
#include "three_d/job_labels.hpp"

namespace morvat::three_d {

namespace {

// A record with no text status matches no word, so read_locked() takes it for unfinished and
// cancel() leaves it alone.
bool is_status(const Json& record, std::initializer_list<std::string_view> words) {
  const auto it = record.find("status");
  if (it == record.end() || !it->is_string()) return false;
  const std::string& status = it->get_ref<const std::string&>();
  for (std::string_view w : words) {
    if (status == w) return true;
  }
  return false;
}

// Every failure gives the same nullopt, so callers see a damaged job.json as a job that does not
// exist.
std::optional<Json> load_job_file(const fs::path& file) {
  std::error_code ec;
  // The error_code overload turns a filesystem error into false instead of an exception.
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  const auto text = files::read(file);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  try {
    Json value = json::parse(*text, {.reject_bom = true});
    if (value.is_object()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

fs::path job_file(const ThreeDJobPaths& paths) { return paths.root / "job.json"; }

ThreeDJobStore::ThreeDJobStore(fs::path data_root, Now now)
    : data_root_(std::move(data_root)), now_(now ? std::move(now) : Now([] { return std::chrono::system_clock::now(); })) {}

std::string ThreeDJobStore::now_text() const { return timeutil::utc_isoformat(now_(), true); }

// The caller holds mutex_, so versions follow the order of the table changes. The first copy gets
// version 1 while `written` starts at 0, so it passes the test in write(). The shared JobFile
// outlives its map entry if withdraw() erases that while a copy still waits to be written.
ThreeDJobStore::Snapshot ThreeDJobStore::snapshot_locked(const std::string& task_id, const ThreeDJobPaths& paths,
                                                         const Json& record) {
  auto& file = files_[task_id];
  if (!file) file = std::make_shared<JobFile>();
  return Snapshot{file, ++file->version, job_file(paths), record};
}

void ThreeDJobStore::write(const Snapshot& snapshot) {
  std::lock_guard lock(snapshot.file->write);
  // With copies 4 and 5 waiting, 5 may get the lock first and set `written` to 5; copy 4 then
  // finds 5 >= 4 and returns.
  if (snapshot.file->written >= snapshot.version) return;  // a newer copy is on disk already
  // Claimed before the write: if writing version 3 throws, a late version 2 is still skipped, and
  // version 4 brings the whole record anyway.
  snapshot.file->written = snapshot.version;
  write_json(snapshot.path, snapshot.record);
}

void ThreeDJobStore::write_kept(const Snapshot& snapshot) {
  try {
    write(snapshot);
  } catch (const std::system_error&) {
    // The table keeps the change; readers of this run see it.
  }
}

void ThreeDJobStore::create(const std::string& task_id, const ThreeDJobPaths& paths, const Json& record) {
  Snapshot snapshot;
  {
    std::lock_guard lock(mutex_);
    jobs_[task_id] = record;
    flags_[task_id] = std::make_shared<std::atomic<bool>>(false);
    snapshot = snapshot_locked(task_id, paths, record);
  }
  try {
    // write() and not write_kept(), because here the caller must learn of a failed file write.
    write(snapshot);
  } catch (...) {
    // A job whose first record cannot be written is not made: its id was never answered, so
    // nobody could ever follow, run or cancel it.
    withdraw(task_id, paths);
    throw;
  }
}

void ThreeDJobStore::withdraw(const std::string& task_id, const ThreeDJobPaths& paths) {
  // The path is known only from the record, so it is collected before the erase; the folders are
  // removed after the lock is released.
  std::vector<fs::path> made;
  {
    std::lock_guard lock(mutex_);
    // The snapshot its creation wrote, named by the record; only inside the job's input folder.
    if (const auto found = jobs_.find(task_id); found != jobs_.end() && found->second.is_object()) {
      const auto snapshot = found->second.find("reference_snapshot");
      if (snapshot != found->second.end() && snapshot->is_string()) {
        const fs::path file(snapshot->get<std::string>());
        if (file.parent_path() == paths.input) made.push_back(file);
      }
    }
    jobs_.erase(task_id);
    flags_.erase(task_id);
    files_.erase(task_id);
  }
  // By name, not by a listing: a creation that failed for want of descriptors still leaves nothing.
  remove_job_folders(paths, made);
}

// The merge is shallow: a nested object in `fields` replaces the old one whole. `task_id` and
// `updated_at` are set after the loop, so values for them in `fields` do not survive.
ThreeDJobStore::Snapshot ThreeDJobStore::update_locked(const std::string& task_id, const ThreeDJobPaths& paths,
                                                       const Json& fields) {
  const auto found = jobs_.find(task_id);
  Json record = found != jobs_.end() && found->second.is_object() ? found->second : Json::object();
  for (const auto& [key, value] : fields.items()) record[key] = value;
  record["task_id"] = task_id;
  record["updated_at"] = now_text();
  jobs_[task_id] = record;
  return snapshot_locked(task_id, paths, record);
}

Json ThreeDJobStore::update(const std::string& task_id, const ThreeDJobPaths& paths, const Json& fields) {
  Snapshot snapshot;
  {
    // The flag test and the merge share one lock. A cancel therefore comes either before, and this
    // throws, or after, and its record gets the higher version.
    std::lock_guard lock(mutex_);
    const auto flag = flags_.find(task_id);
    if (flag != flags_.end() && flag->second->load()) throw AgentCancelled();
    snapshot = update_locked(task_id, paths, fields);
  }
  write_kept(snapshot);
  return std::move(snapshot.record);
}

// The caller holds mutex_ through the file read as well, so two first reads of one job cannot both
// load and rewrite it. An empty record in the table counts as none and leads to the file.
std::optional<ThreeDJobStore::Found> ThreeDJobStore::read_locked(const TaskId& id) {
  const auto found = jobs_.find(id.str());
  if (found != jobs_.end() && found->second.is_object() && !found->second.empty()) return Found{found->second, {}};
  const ThreeDJobPaths paths = paths_of(id);
  std::optional<Json> record = load_job_file(job_file(paths));
  if (!record) return std::nullopt;
  jobs_[id.str()] = *record;
  // A file left at STATUS_MODELING becomes STATUS_FAILED with STATUS_MODELING as its failed_stage.
  // The table then holds the finished record, so later reads return at the top and do not rewrite
  // it.
  if (!is_status(*record, {STATUS_COMPLETED, STATUS_COMPLETED_WITH_FALLBACK, STATUS_FAILED, STATUS_CANCELLED})) {
    // Its run ended with an earlier process and nothing resumes it: say so instead of showing a
    // stage that never moves again.
    const auto status = record->find("status");
    Json fields = Json::object();
    fields["status"] = STATUS_FAILED;
    fields["error"] = "INTERRUPTED";
    fields["failed_stage"] = status != record->end() && status->is_string() && !status->get_ref<const std::string&>().empty()
                                 ? *status
                                 : Json("UNKNOWN");
    fields["stage_label"] = LABEL_FAILED;
    Snapshot snapshot = update_locked(id.str(), paths, fields);
    Json rewritten = snapshot.record;
    return Found{std::move(rewritten), std::move(snapshot)};
  }
  return Found{std::move(*record), {}};
}

std::optional<Json> ThreeDJobStore::read(const TaskId& id) {
  std::optional<Found> found;
  {
    std::lock_guard lock(mutex_);
    found = read_locked(id);
  }
  if (!found) return std::nullopt;
  if (found->pending) write_kept(*found->pending);
  return std::move(found->record);
}

std::optional<Json> ThreeDJobStore::cancel(const TaskId& id) {
  std::optional<Found> found;
  {
    std::lock_guard lock(mutex_);
    found = read_locked(id);
    // The record was loaded first, so an unfinished job of an earlier run is already STATUS_FAILED
    // here and cannot be cancelled. For the same reason no pending copy is lost when `pending` is
    // set below.
    if (found && is_status(found->record, {STATUS_QUEUED, STATUS_ANALYZING, STATUS_PLANNING, STATUS_SCRIPTING})) {
      const auto flag = flags_.find(id.str());
      if (flag != flags_.end()) flag->second->store(true);
      // Numbered after every update the run made; updates after it are refused by the flag.
      Snapshot snapshot = update_locked(id.str(), paths_of(id), Json{{"status", STATUS_CANCELLED}, {"error", "CANCELLED_BY_USER"}});
      found->record = snapshot.record;
      found->pending = std::move(snapshot);
    }
  }
  if (!found) return std::nullopt;
  if (found->pending) write_kept(*found->pending);
  return std::move(found->record);
}

std::optional<std::string> ThreeDJobStore::status_of(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  const auto found = jobs_.find(task_id);
  if (found == jobs_.end() || !found->second.is_object() || found->second.empty()) return std::nullopt;
  const auto status = found->second.find("status");
  if (status == found->second.end() || !status->is_string()) return std::string();
  return status->get<std::string>();
}

// The caller shares ownership, so the flag stays valid after withdraw() drops it from the map.
std::shared_ptr<std::atomic<bool>> ThreeDJobStore::cancel_flag(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  const auto flag = flags_.find(task_id);
  return flag == flags_.end() ? nullptr : flag->second;
}

void ThreeDJobStore::cancel_all() {
  // Records stay as they are; the flags alone make later update() calls throw. A job stopped this
  // way keeps its last status, which the next process finds unfinished.
  std::lock_guard lock(mutex_);
  for (auto& [id, flag] : flags_) flag->store(true);
}

}  // namespace morvat::three_d
