#pragma once
// The provider list: data/api_providers.json under the user data folder, read whole at every
// load (each entry normalised, the built-ins merged in) and written whole by a save. The public
// view shows every entry with the state of its keys, masked; keys themselves never enter the file.
//
// The store takes the shared provider-file lock itself, for the read of a load and for the whole
// of a save, so a load never meets a half-written file; callers must not hold that lock when they
// call it. Saves are atomic (temporary file, fsync, rename). When the last load found the file
// unusable (a refused entry makes every user entry vanish from the loaded list), the next save
// first keeps a copy of the old file as api_providers.json.bak-<local time>, so the user's entries
// are never lost for good. A read the storage fails (no descriptor, an I/O error, no permission)
// is no verdict on the file: the load throws std::system_error, and nothing is written.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "diagnostics/console.hpp"
#include "providers/options.hpp"
#include "providers/static_runninghub.hpp"

namespace morvat {
class Config;
}

namespace morvat::providers {

class ProviderStore {
 public:
  // Completes the "runninghub" entry's workflows from the RunningHub workflow store for the public
  // view; its failures are ignored there.
  using WorkflowCompletion = std::function<Json(const Json& provider)>;

  // `global_config_lock` is the process-wide lock of the provider file (SharedState).
  ProviderStore(const Config& config, std::mutex& global_config_lock, ProviderOptions options,
                diagnostics::LineSink console = diagnostics::stdout_lines(),
                WorkflowCompletion workflow_completion = {});
  ProviderStore(const ProviderStore&) = delete;
  ProviderStore& operator=(const ProviderStore&) = delete;

  const Config& config() const { return config_; }
  const ProviderOptions& options() const { return options_; }
  const StaticRunningHubFiles& static_files() const { return static_files_; }
  const diagnostics::LineSink& console() const { return console_; }
  const std::filesystem::path& file() const { return file_; }

  // The entries of the file, normalised and merged with the built-ins. Never fails because of
  // the file's content: a file that cannot be parsed or normalised (or a folder in its place)
  // gives the console line "加载 API 平台配置失败: <reason>" and the bare built-ins. A read the
  // storage fails throws std::system_error.
  Json load_api_providers() const;
  // The same list to read in place: a hold's own (below) without a copy, else a fresh load.
  std::shared_ptr<const Json> shared_api_providers() const;
  // Writes the given (already normalised) entries as the whole file: indent 2, UTF-8 kept, no
  // final line break. Write failures reach the caller and leave the old file whole.
  void save_api_providers(const Json& providers) const;
  // One read-change-write under the provider-file lock: `change` gets the list as
  // load_api_providers() gives it and returns the (normalised) entries to write in its place.
  // Returns what was written. `change` must not call back into the store. A load the storage
  // fails throws before `change` runs.
  Json update(const std::function<Json(const Json& providers)>& change) const;

  // The entry with has_key, key_preview, key_env (and the wallet and Volcano Engine key fields for
  // those two ids) added; keys are read now and shown masked.
  Json public_provider(const Json& provider) const;
  Json public_api_providers() const;

  // The built-ins, the merge, and the RunningHub definition with this store's settings.
  Json default_api_providers() const;
  Json merge_default_api_providers(const Json& providers) const;
  std::optional<Json> load_static_runninghub_provider() const;
  Json preserve_runninghub_hidden_overrides(const Json& provider) const;

  // While one lives, load_api_providers() on this thread answers the list its first call loaded:
  // a request that reads the list many times for one answer (one caption or classification, a
  // batch of them) loads it once. Nested holds of the same store share the outermost one's list;
  // saves and updates read the file as ever.
  class HeldLoad {
   public:
    explicit HeldLoad(const ProviderStore& store);
    ~HeldLoad();
    HeldLoad(const HeldLoad&) = delete;
    HeldLoad& operator=(const HeldLoad&) = delete;

   private:
    friend class ProviderStore;
    // This thread's hold of `store`, or null.
    static HeldLoad* of(const ProviderStore& store) noexcept;
    const ProviderStore* store_ = nullptr;  // null: an outer hold of the same store holds
    std::shared_ptr<const Json> list_;
    HeldLoad* outer_ = nullptr;
  };

 private:
  Json load(bool lock_held) const;
  void write_locked(const std::string& text) const;

  const Config& config_;
  std::mutex& lock_;
  const ProviderOptions options_;
  const StaticRunningHubFiles static_files_;
  const std::filesystem::path data_dir_;
  const std::filesystem::path file_;
  const diagnostics::LineSink console_;
  const WorkflowCompletion workflow_completion_;
  mutable std::atomic<bool> last_load_failed_{false};
  // The entries of the file's last bytes that parsed and normalised (see load).
  mutable std::mutex memo_lock_;
  mutable std::string memo_bytes_;
  mutable std::shared_ptr<const Json> memo_entries_;
};

}  // namespace morvat::providers
