#pragma once
// Finding Blender and running it headless in a job folder. Runs block the calling thread (a job's
// background thread, never an I/O thread) and never judge the outcome: callers decide from the
// exit code, the marks the script printed and the files it wrote.
//
// Every Blender child, discovery included, gets an environment built from nothing (PATH,
// LANG=C.UTF-8, HOME, TMPDIR and private Blender user folders), so no key of this process and
// no user add-on or start-up file reaches it; it runs in its own process group, killed at the
// deadline or on cancellation.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "three_d/job_files.hpp"

namespace morvat::three_d {

// What discovery found: the program path as started and the first line of its version answer,
// or the not-found record (code "BLENDER_NOT_FOUND").
struct BlenderInfo {
  bool available = false;
  std::string path;
  std::string version;
  std::string code;  // empty when found

  // {available, path, version[, code]}
  Json to_json() const;
};

// One run: Blender's exit status (-1 when stopped at the time-out; 128 + the signal number when
// it crashed), the time-out flag, the duration and the two log files.
struct BlenderRunResult {
  int exit_code = -1;
  bool timed_out = false;
  std::int64_t duration_ms = 0;
  fs::path stdout_log;
  fs::path stderr_log;

  // {exit_code[, timed_out], duration_ms, stdout, stderr}
  Json to_json() const;
};

// The run (or the wait for a free Blender slot) was cancelled; the logs of a started run are
// written before this is thrown.
struct BlenderRunCancelled : std::runtime_error {
  BlenderRunCancelled() : std::runtime_error("Blender run cancelled") {}
};

// At most `capacity` Blender children at once across the program (each may take a core and
// a gigabyte or more). A waiting run gives up when its cancel flag is set.
class BlenderSlots {
 public:
  explicit BlenderSlots(int capacity = 2) : free_(capacity) {}
  BlenderSlots(const BlenderSlots&) = delete;
  BlenderSlots& operator=(const BlenderSlots&) = delete;

  class Lease {
   public:
    Lease() = default;
    explicit Lease(BlenderSlots* owner) : owner_(owner) {}
    Lease(Lease&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
    Lease& operator=(Lease&& o) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }
    void release();

   private:
    BlenderSlots* owner_ = nullptr;
  };

  // Waits for a free slot; throws BlenderRunCancelled when `cancel` becomes true first.
  Lease acquire(const std::atomic<bool>* cancel = nullptr);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int free_;
};

// A candidate that was found and started but was ended by a signal while it answered "--version"
// (a crash, an abort for want of threads, a kill from outside): a failure of that Blender's run,
// never a missing Blender, and no reason to take a later candidate in its place. Answered 502.
struct BlenderProbeFailed : Error {
  explicit BlenderProbeFailed(int signal);
};

// How discovery probes its candidates.
struct DetectOptions {
  std::chrono::milliseconds probe_timeout{10'000};  // per candidate asked for "--version"
  fs::path temp_root;                               // where the private folder goes ("" = system)
};

// The candidates in the order they are tried: the trimmed BLENDER_EXECUTABLE; the
// "Blender Foundation/Blender*/blender.exe" files under the folders named by PROGRAMFILES and
// PROGRAMFILES(X86) (only when set: their Windows defaults cannot exist here), each folder's
// matches in descending case-insensitive path order; then the bare names "blender.exe" and
// "blender", looked up on PATH.
std::vector<std::string> blender_candidates(const Environment& env);

// Asks each candidate for "--version" and takes the first that exits with 0, else the not-found
// record. Throws platform::ProgramStopping instead when none answered while the program stops
// (its probes are refused or ended then), platform::ResourceShortage as soon as a candidate
// cannot be started for want of resources, and BlenderProbeFailed as soon as one was ended by a
// signal, so neither the stop, a shortage nor a crash reads as a missing Blender (or as a later
// candidate in its place). A candidate that had answered is found, however late its answer was
// read (a pause of the program past the probe's limit).
BlenderInfo detect_blender(const Environment& env, const DetectOptions& options = {});

// What a run needs beyond the Part's arguments.
struct RunControls {
  std::string search_path;                       // PATH of the child ("" = this process's PATH)
  std::chrono::milliseconds min_timeout{60'000};  // every run is allowed at least this long
  const std::atomic<bool>* cancel = nullptr;     // set by the job's cancellation
  BlenderSlots* slots = nullptr;                 // the program's limit of concurrent runs
};

// Runs `blender_path --background [blend] --python script` with the job root as working folder
// and writes both output streams (UTF-8, invalid bytes replaced) to logs/<prefix>_stdout.log and
// logs/<prefix>_stderr.log, also when empty and also after a time-out (what was read by then).
// Throws platform::ProcessError when Blender cannot be started, std::filesystem or system
// errors when the logs cannot be written, BlenderRunCancelled on cancellation.
BlenderRunResult run_blender_with_blend(std::string_view blender_path, const std::optional<fs::path>& blend_path,
                                        const fs::path& script_path, const ThreeDJobPaths& paths,
                                        int timeout_seconds = 900, std::string_view log_prefix = "blender",
                                        const RunControls& controls = {});
// The modelling run: no .blend, log prefix "blender".
BlenderRunResult run_blender(std::string_view blender_path, const fs::path& script_path,
                             const ThreeDJobPaths& paths, int timeout_seconds = 900,
                             const RunControls& controls = {});

// The private Blender folders of a job (<root>/.blender/{home,temp,config,scripts}) as the
// child's environment; the folders are created.
std::vector<std::string> blender_environment(const fs::path& private_root, const std::string& search_path);

}  // namespace morvat::three_d
