#pragma once
// The local store of configured RunningHub workflows, data/runninghub_workflows.json: one JSON
// object whose members are store keys (the workflow id's text, trimmed) and whose values are
// workflow configurations {workflowId, title, description, fields, workflowJson,
// optionalImageMode, raw, updatedAt}. Written whole: indent 2, UTF-8 kept, no final line break,
// atomically; the order of the members is kept, so a replaced record stays in its place.
//
// A file that holds no JSON object (files::parse_store_text), or a folder in its place, reads
// as an empty store. It is not lost: the first write after such a read keeps it aside as
// runninghub_workflows.json.bak-<local time> (a copy of a file) and says so on the console. A
// read the storage fails (no descriptor, an I/O error, no permission) throws std::system_error
// and nothing is written.
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "core/files_paired.hpp"
#include "core/json.hpp"
#include "diagnostics/console.hpp"

namespace morvat::runninghub {

// The text form of a workflow id, trimmed; "" for an empty id (null, false, 0, "").
std::string runninghub_workflow_store_key(const Json& workflow_id);

// An object with a non-empty fields, workflowJson or raw.
bool runninghub_workflow_config_has_payload(const Json& cfg);

// The store as the file holds it ({} when missing, unusable or not an object). No lock.
Json load_runninghub_workflow_store(const std::filesystem::path& file);
// Writes the whole store (the folder is created when missing). Failures reach the caller.
void save_runninghub_workflow_store(const std::filesystem::path& file, const Json& store);

// The store file with the process-wide lock of the RunningHub workflows. Readers and writers of
// the store go through it. A save and a delete mirror their change into the provider file inside
// their update, so the two locks are held together, always in that order (this lock, then the
// provider file's); nothing that holds the provider file's lock takes this one. The file is the
// first of those saves (files::PairedFile): while one waits unfinished, reads give what was last
// answered and a change starts from it.
class WorkflowStore {
 public:
  WorkflowStore(std::filesystem::path file, std::mutex& lock,
                diagnostics::LineSink console = diagnostics::stdout_lines());
  WorkflowStore(const WorkflowStore&) = delete;
  WorkflowStore& operator=(const WorkflowStore&) = delete;

  const std::filesystem::path& path() const { return file_; }

  // The store, read under the lock.
  Json read() const;
  // The store, read without the lock (the display of the provider list: a file being replaced
  // meanwhile reads whole, old or new, since writes are atomic).
  Json read_unlocked() const;

  // One load-change-save under the lock. `change` edits the store in place and returns whether
  // anything is to be written; what it throws leaves the file as it was. `then`, when given, is
  // the save's other part (the provider entry mirrored): it runs once the file holds the changed
  // store, still under the lock, and when it throws the file's earlier bytes are put back (a
  // rename, which needs no room on a full disk) and its exception goes on, so a failed save
  // leaves the store as it was. Returns the store.
  Json update(const std::function<bool(Json& store)>& change, const std::function<void()>& then = {});

  // The stop's last step: a store that an unfinished save left with this object goes back in
  // place (what cannot waits on disk for the next start). Idempotent; never throws.
  void finish() noexcept { stored_.finish(); }

 private:
  const std::filesystem::path file_;
  files::PairedFile stored_;
  std::mutex& lock_;
  const diagnostics::LineSink console_;
};

}  // namespace morvat::runninghub
