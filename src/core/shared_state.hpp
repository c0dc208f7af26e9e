#pragma once
// In-memory state that several requests share, with the lock that guards each part. The App owns
// one SharedState and hands it to the stores and features that use it. Every lock is a plain,
// non-re-entrant mutex: keep critical sections short and never hold one across a network wait.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"

namespace morvat {

// Where worker threads hand work (live-update broadcasts) to the server's I/O executor. Set once
// by the server's start-up hook; until then posts are refused.
class EventLoopHandle {
 public:
  using Task = std::function<void()>;
  using Poster = std::function<void(Task)>;

  // The first call wins; later calls are ignored. True when this call set it.
  bool set(Poster poster);
  bool is_set() const;
  // Hands `task` to the loop; false (task dropped) when no loop has been set yet.
  bool post(Task task) const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Poster> poster_;
};

// The last recursive file listing of the Git-hosted release source, shared by the update checks.
class ReleaseListingCache {
 public:
  struct Entry {
    std::string etag;          // entity tag of the last full answer, verbatim
    Json data;                 // the parsed listing; null when none yet
    double expires_at = 0.0;   // seconds since the epoch until which `data` is reused
  };

  Entry get() const;
  void put(Entry entry);

 private:
  mutable std::mutex mutex_;
  Entry entry_;
};

struct SharedState {
  SharedState();
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  // Local ComfyUI tasks in progress and the number of the next one (the first task of a run is 1).
  std::mutex queue_lock;
  std::vector<Json> queue;
  std::int64_t next_task_id = 1;

  // The table of running tasks per ComfyUI server (kept by local ComfyUI generation).
  std::mutex load_lock;
  // The generation history file.
  std::mutex history_lock;
  // Writes of the provider file.
  std::mutex global_config_lock;
  // Writes of the conversation files.
  std::mutex conversation_lock;
  // Writes of the canvas files (save, metadata update, trash clean-up).
  std::mutex canvas_lock;

  // Every canvas image task of this run, by task id; never pruned. A record is kept as its
  // compact JSON text, the reply itself (a finished one holds the batch's whole record, and
  // thousands of them stay for the life of the process). A record is never changed in place:
  // each transition stores a new one, so a reader copies the pointer under the lock and sends
  // the text after releasing it.
  std::mutex canvas_task_lock;
  std::unordered_map<std::string, std::shared_ptr<const std::string>> canvas_tasks;

  // The RunningHub workflow store file.
  std::mutex runninghub_workflow_lock;
  // The shared-folder file.
  std::mutex shared_folders_lock;
  // The image-to-image favourites file and the deletion of the files it lists.
  std::mutex img2img_assets_lock;
  // One self-update or rollback at a time; taken with try_lock only, a busy update is refused.
  std::mutex update_lock;

  // The client id local ComfyUI generation sends with every prompt: a random version-4 UUID made
  // once per process.
  const std::string client_id;

  // The server's I/O executor, set once when the server starts.
  EventLoopHandle global_loop;

  // The release listing cache (its own lock).
  ReleaseListingCache github_tree_cache;

  // One provider-settings save at a time: the provider file and API/.env change together.
  std::mutex settings_save_lock;
};

}  // namespace morvat
