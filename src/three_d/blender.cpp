/*
 * Discovery starts candidate paths one after another with "--version" in a throwaway folder and
 * reports the first that exits with 0; a run starts the path it is given on a script inside a
 * job's folder. Both build the child's environment with blender_environment, hand it to
 * platform::run_process and look at how the child ended before they use its exit code. A run may
 * also take a lease from a shared slot counter and returns it once the child has ended, before the
 * logs are written. An ordinary start failure moves discovery on to the next candidate, but leaves
 * a run as an exception.
 */
#include "three_d/blender.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "platform/child_env.hpp"
#include "platform/process.hpp"

namespace morvat::three_d {

namespace {

using Clock = std::chrono::steady_clock;

std::string this_process_path() {
  const char* p = std::getenv("PATH");
  return p != nullptr ? p : "/usr/local/bin:/usr/bin:/bin";
}

// "Blender Foundation/Blender*/blender.exe" below one program folder, newest name first.
std::vector<std::string> program_folder_matches(const fs::path& program_files) {
  std::vector<std::string> found;
  std::error_code ec;
  const fs::path foundation = program_files / "Blender Foundation";
  if (!fs::is_directory(foundation, ec)) return found;
  // increment(ec) resets ec on success before the loop tests it, so a version folder without
  // blender.exe does not end the walk. An error of the walk itself ends it with what was found so
  // far.
  for (fs::directory_iterator it(foundation, ec), end; !ec && it != end; it.increment(ec)) {
    if (!text::starts_with(it->path().filename().string(), "Blender")) continue;
    const fs::path exe = it->path() / "blender.exe";
    if (fs::is_regular_file(exe, ec)) found.push_back(exe.string());
  }
  // Directory order is unspecified, hence the sort. It compares folded text, not parsed version
  // numbers.
  std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
    return text::casefold(a) > text::casefold(b);
  });
  return found;
}

// A private folder removed when discovery ends.
class PrivateFolder {
 public:
  // The random part of the name keeps discoveries that run at the same time apart. These calls
  // throw on failure, which detect_blender catches.
  explicit PrivateFolder(const fs::path& parent) {
    const fs::path base = parent.empty() ? fs::temp_directory_path() : parent;
    path_ = base / ("morvat-blender-probe-" + ids::random_hex(8));
    fs::create_directories(path_);
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace);
  }
  // The error_code overload is needed because a destructor must not throw; a folder that cannot be
  // removed is left behind.
  ~PrivateFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_log(const fs::path& path, const std::string& bytes) {
  files::write_atomic(path, text::sanitize_utf8(bytes));
}

}  // namespace

// sigabbrev_np returns null for a number it does not know, so the name becomes "?". Signal 11
// reads "11（SIGSEGV）" on Linux.
BlenderProbeFailed::BlenderProbeFailed(int signal)
    : Error(502, "Blender 运行失败：已找到的 Blender 在回答版本时被信号 " + std::to_string(signal) + "（SIG" +
                     (sigabbrev_np(signal) != nullptr ? sigabbrev_np(signal) : "?") + "）终止") {}

Json BlenderInfo::to_json() const {
  Json out = Json::object();
  out["available"] = available;
  out["path"] = path;
  out["version"] = version;
  if (!code.empty()) out["code"] = code;
  return out;
}

Json BlenderRunResult::to_json() const {
  Json out = Json::object();
  out["exit_code"] = exit_code;
  // The key is present only when true; a reader has to take its absence as false.
  if (timed_out) out["timed_out"] = true;
  out["duration_ms"] = duration_ms;
  out["stdout"] = stdout_log.string();
  out["stderr"] = stderr_log.string();
  return out;
}

// Gives back the slot this lease already holds before taking over the other's. Without the
// self-check, moving a lease onto itself would release its slot.
BlenderSlots::Lease& BlenderSlots::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = o.owner_;
    o.owner_ = nullptr;
  }
  return *this;
}

// Clearing owner_ makes a second call do nothing, so an early release() followed by the destructor
// returns the slot once. The notification comes after the lock is dropped, so the woken waiter
// need not block on it.
void BlenderSlots::Lease::release() {
  if (owner_ == nullptr) return;
  {
    std::lock_guard lock(owner_->mutex_);
    ++owner_->free_;
  }
  owner_->cv_.notify_one();
  owner_ = nullptr;
}

BlenderSlots::Lease BlenderSlots::acquire(const std::atomic<bool>* cancel) {
  std::unique_lock lock(mutex_);
  // The cancel flag is a plain atomic set from another thread: look at it a few times a second.
  while (free_ == 0) {
    if (cancel != nullptr && cancel->load()) throw BlenderRunCancelled();
    cv_.wait_for(lock, std::chrono::milliseconds(100));
  }
  // Looked at again because the loop is not entered when a slot is free at once: a run that is
  // already cancelled must not take one.
  if (cancel != nullptr && cancel->load()) throw BlenderRunCancelled();
  --free_;
  return Lease(this);
}

std::vector<std::string> blender_environment(const fs::path& private_root, const std::string& search_path) {
  platform::MinimalEnvironment spec;
  spec.path = search_path;
  spec.home = private_root / "home";
  spec.temp = private_root / "temp";
  const fs::path config = private_root / "config";
  const fs::path scripts = private_root / "scripts";
  // Folders that already exist are no error, so later runs of one job share them.
  for (const fs::path& dir : {spec.home, spec.temp, config, scripts}) fs::create_directories(dir);
  spec.extra = {{"BLENDER_USER_CONFIG", config.string()}, {"BLENDER_USER_SCRIPTS", scripts.string()}};
  return platform::minimal_environment(spec);
}

std::vector<std::string> blender_candidates(const Environment& env) {
  std::vector<std::string> out;
  const std::string configured(text::trim(env.value("BLENDER_EXECUTABLE")));
  // Not checked for existence: a wrong path fails when it is started, and discovery goes on to the
  // next candidate.
  if (!configured.empty()) out.push_back(configured);
  for (const char* var : {"PROGRAMFILES", "PROGRAMFILES(X86)"}) {
    const auto folder = env.get(var);
    if (!folder || folder->empty()) continue;
    for (auto& exe : program_folder_matches(*folder)) out.push_back(std::move(exe));
  }
  out.emplace_back("blender.exe");
  out.emplace_back("blender");
  return out;
}

BlenderInfo detect_blender(const Environment& env, const DetectOptions& options) {
  const std::string search_path = env.get("PATH").value_or(this_process_path());
  std::optional<PrivateFolder> scratch;
  std::vector<std::string> child_env;
  try {
    scratch.emplace(options.temp_root);
    child_env = blender_environment(scratch->path(), search_path);
  } catch (const std::exception&) {
    // Also removes a folder whose environment could not be completed. The loop below then gets an
    // empty list.
    scratch.reset();  // no private folder could be made: nothing can be probed safely
  }
  for (const std::string& candidate : scratch ? blender_candidates(env) : std::vector<std::string>{}) {
    platform::ProcessOptions run;
    run.argv = {candidate, "--version"};
    run.env = child_env;
    run.working_dir = scratch->path();
    run.timeout = options.probe_timeout;
    run.max_output_bytes = 1u << 20;
    platform::ProcessResult r;
    try {
      r = platform::run_process(run);
    } catch (const platform::ResourceShortage&) {
      throw;  // says nothing of this candidate or the next: no answer can be had now
    } catch (const platform::ProcessError&) {
      continue;
    }
    // Inside this switch "continue" moves on to the next candidate, while "break" leaves only the
    // switch and goes on to the exit code.
    switch (r.end()) {
      case platform::RunEnd::Signalled:
        throw BlenderProbeFailed(r.term_signal);
      case platform::RunEnd::Cancelled:
        throw platform::ProgramStopping("Blender discovery: the program is stopping");
      case platform::RunEnd::TimedOut:
        continue;
      case platform::RunEnd::Exited:
        break;
    }
    if (r.exit_code != 0) continue;
    // The version is taken from the error stream only when standard output is blank. Trimming the
    // whole answer before splitting drops leading empty lines, so "\nBlender X\nmore" gives
    // "Blender X".
    const std::string answer = text::trim(r.out).empty() ? r.err : r.out;
    const auto lines = text::splitlines(text::trim(text::sanitize_utf8(answer)));
    std::string version = lines.empty() ? std::string() : std::string(text::trim(lines.front()));
    BlenderInfo info;
    info.available = true;
    info.path = candidate;
    info.version = version.empty() ? "Blender" : version;
    return info;
  }
  // While the program stops, a probe is refused or ended by the stop's signals: that nothing
  // answered then says nothing of Blender.
  if (platform::children_refused()) throw platform::ProgramStopping("Blender discovery: the program is stopping");
  BlenderInfo missing;
  missing.code = "BLENDER_NOT_FOUND";
  return missing;
}

BlenderRunResult run_blender_with_blend(std::string_view blender_path, const std::optional<fs::path>& blend_path,
                                        const fs::path& script_path, const ThreeDJobPaths& paths,
                                        int timeout_seconds, std::string_view log_prefix,
                                        const RunControls& controls) {
  platform::ProcessOptions run;
  run.argv = {std::string(blender_path), "--background"};
  // Blender handles its arguments in order, so the .blend has to come before --python for the
  // script to find it open. Both paths are made absolute because the child starts in paths.root,
  // where a relative path would mean another file.
  if (blend_path) run.argv.push_back(fs::weakly_canonical(fs::absolute(*blend_path)).string());
  run.argv.emplace_back("--python");
  run.argv.push_back(fs::weakly_canonical(fs::absolute(script_path)).string());
  run.env = blender_environment(paths.root / ".blender",
                                controls.search_path.empty() ? this_process_path() : controls.search_path);
  run.working_dir = paths.root;
  // The larger limit wins: with the default minimum, 10 seconds become 60, while 900 stay 900.
  run.timeout = std::max<std::chrono::milliseconds>(controls.min_timeout, std::chrono::seconds(timeout_seconds));
  run.cancel = controls.cancel;

  BlenderRunResult result;
  result.stdout_log = paths.logs / (std::string(log_prefix) + "_stdout.log");
  result.stderr_log = paths.logs / (std::string(log_prefix) + "_stderr.log");

  BlenderSlots::Lease lease;
  // Waiting for a slot comes before the clock starts, so it does not count in duration_ms. If
  // run_process throws, the lease's destructor returns the slot.
  if (controls.slots != nullptr) lease = controls.slots->acquire(controls.cancel);
  const auto start = Clock::now();
  platform::ProcessResult r = platform::run_process(run);
  lease.release();
  write_log(result.stdout_log, r.out);
  write_log(result.stderr_log, r.err);
  result.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // Stands after the log writing, so a cancelled run leaves its output on disk too.
  switch (r.end()) {
    case platform::RunEnd::Cancelled:
      throw BlenderRunCancelled();
    case platform::RunEnd::TimedOut:
      result.exit_code = -1;
      result.timed_out = true;
      break;
    case platform::RunEnd::Signalled:  // a crash: it ended by itself, never -1
      // The shell's convention: signal 11 gives 139, which keeps a crash apart from the -1 of a
      // time-out.
      result.exit_code = 128 + r.term_signal;
      break;
    case platform::RunEnd::Exited:
      result.exit_code = r.exit_code;
      break;
  }
  return result;
}

BlenderRunResult run_blender(std::string_view blender_path, const fs::path& script_path,
                             const ThreeDJobPaths& paths, int timeout_seconds, const RunControls& controls) {
  return run_blender_with_blend(blender_path, std::nullopt, script_path, paths, timeout_seconds, "blender",
                                controls);
}

}  // namespace morvat::three_d
