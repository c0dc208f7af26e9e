#pragma once
// The 3D job records: the table of this run (task id to record) and each job's job.json. Records
// keep their key order (a key written again keeps its place, a new one goes to the end); every
// change stamps `updated_at` and rewrites job.json whole and atomically. A change is made in the
// table under the table lock, which also numbers a copy of the record; the copy is written after
// that lock is released, under the job's own write lock, so readers never wait for the disk. A
// copy older than one already written is skipped: the file never goes back. Jobs of
// earlier runs are read from their job.json on first use; one that had not finished then is
// marked failed ("INTERRUPTED"), since nothing resumes it.
//
// Each job created here has a cancel flag. Once it is set, updates write nothing and throw
// AgentCancelled, so a cancelled run stops at its next update and never overwrites "CANCELLED".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "three_d/job_files.hpp"

namespace morvat::three_d {

class ThreeDJobStore {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  // `data_root`: the user data directory (jobs live in data/3d_jobs below it).
  explicit ThreeDJobStore(fs::path data_root, Now now = {});
  ThreeDJobStore(const ThreeDJobStore&) = delete;
  ThreeDJobStore& operator=(const ThreeDJobStore&) = delete;

  const fs::path& data_root() const { return data_root_; }
  ThreeDJobPaths paths_of(const TaskId& id) const { return job_paths(data_root_, id); }
  // The current moment as records write it: UTC, "+00:00", fraction left out when zero.
  std::string now_text() const;

  // A new job: stores the record, makes its cancel flag and writes job.json (no `updated_at`).
  // A failed write throws after withdraw(): no record, no flag, no folder is left.
  void create(const std::string& task_id, const ThreeDJobPaths& paths, const Json& record);
  // Takes back a job whose run could not be started, before its id was answered: its record, its
  // flag and its folder go, as if it had never been made. What creation made is removed by name
  // (job.json, the snapshot the record names, the job's folders), so this needs no descriptor.
  void withdraw(const std::string& task_id, const ThreeDJobPaths& paths);

  // Merges `fields` into the job's record (an empty one when the table has none), sets `task_id`
  // and `updated_at`, stores it and writes job.json; a failed write of the file is ignored (the
  // table keeps the change), a value that cannot be written throws after the store. Throws
  // AgentCancelled, changing nothing, when the job's cancel flag is set.
  Json update(const std::string& task_id, const ThreeDJobPaths& paths, const Json& fields);

  // The record from the table, else from job.json (then kept in the table). nullopt when there is
  // none: no file, not a regular file, unreadable, not UTF-8, not JSON or not an object.
  std::optional<Json> read(const TaskId& id);

  // The cancel rule: a job in QUEUED, ANALYZING, PLANNING or SCRIPTING gets `status` "CANCELLED"
  // and `error` "CANCELLED_BY_USER" and its cancel flag is set, in one step under the lock; any
  // other record is returned as read, nothing written. nullopt when there is no job.
  std::optional<Json> cancel(const TaskId& id);

  // The `status` text of the job's record in the table ("" when absent or not a text); nullopt
  // when the table has no record.
  std::optional<std::string> status_of(const std::string& task_id);

  // The job's cancel flag (made by create(); nullptr for other jobs).
  std::shared_ptr<std::atomic<bool>> cancel_flag(const std::string& task_id);
  // Sets every flag: the program is stopping.
  void cancel_all();

 private:
  // One job's job.json: `version` numbers the copies (table lock); `write` orders the writes and
  // guards `written`, the newest copy written so far.
  struct JobFile {
    std::uint64_t version = 0;
    std::mutex write;
    std::uint64_t written = 0;
  };
  // A numbered copy of a record, taken under the table lock, written after it.
  struct Snapshot {
    std::shared_ptr<JobFile> file;
    std::uint64_t version = 0;
    fs::path path;
    Json record;
  };
  // The record read and, when it was rewritten (an interrupted job), the copy to write.
  struct Found {
    Json record;
    std::optional<Snapshot> pending;
  };

  std::optional<Found> read_locked(const TaskId& id);
  Snapshot update_locked(const std::string& task_id, const ThreeDJobPaths& paths, const Json& fields);
  Snapshot snapshot_locked(const std::string& task_id, const ThreeDJobPaths& paths, const Json& record);
  // Writes the copy unless a newer one was written; throws what the write throws.
  static void write(const Snapshot& snapshot);
  // As write(), ignoring a failed file write (the table keeps the change).
  static void write_kept(const Snapshot& snapshot);

  fs::path data_root_;
  Now now_;
  std::mutex mutex_;  // the table, the flags and the copy numbers; never held across a write
  std::map<std::string, Json> jobs_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> flags_;
  std::map<std::string, std::shared_ptr<JobFile>> files_;
};

// job.json of a job folder.
fs::path job_file(const ThreeDJobPaths& paths);

}  // namespace morvat::three_d
