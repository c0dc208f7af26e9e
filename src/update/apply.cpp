/*
 * Installs a downloaded release over the running program's files while holding the updater's lock.
 * stage tries the sources in turn and yields one staged folder. update_from_github then copies
 * what is live into a backup, registers each item with a Changeover, fills the new copies beside
 * the live ones and commits. A failure after begin goes through undo, and a scope guard removes
 * the staged folder on the way out, so the version and notes must be read from it before
 * returning.
 */
#include "update/apply.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/files.hpp"
#include "core/locations.hpp"
#include "core/storage_errors.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "http/error.hpp"
#include "http/upstream_failure.hpp"
#include "update/changeover.hpp"
#include "update/notes.hpp"
#include "update/paths.hpp"
#include "update/updater.hpp"
#include "update/version.hpp"

namespace morvat::update {

namespace {

// Fixed widths with the year first make text order equal time order, which the newest-first name
// sort in list_update_backups relies on.
constexpr const char* kStampFormat = "%Y%m%d-%H%M%S";

// The run's backup folder, claimed on first use by an exclusive mkdir: a name already taken
// (a run in the same second, a clock set back) gets "-2", "-3", …, so no backup is overwritten.
class BackupFolder {
 public:
  BackupFolder(fs::path root, std::string stamp) : root_(std::move(root)), stamp_(std::move(stamp)) {}

  // A run that replaces nothing never calls this and leaves no empty folder behind. Later calls
  // return the path of the first, so all copies of one run share a folder.
  const fs::path& claim() {
    if (path_) return *path_;
    fs::create_directories(root_);
    for (int n = 1; n < 10000; ++n) {
      const fs::path candidate = root_ / (n == 1 ? stamp_ : stamp_ + "-" + std::to_string(n));
      // mkdir tests and takes the name in one step; a separate existence check would let two runs
      // pick the same folder. The first try is the bare stamp, the second adds "-2".
      if (::mkdir(candidate.c_str(), 0755) == 0) return *(path_ = candidate);
      // Only a taken name is worth another try; a full disk or a missing permission would fail for
      // each candidate.
      if (errno != EEXIST) {
        throw fs::filesystem_error("mkdir", candidate, std::error_code(errno, std::generic_category()));
      }
    }
    throw std::runtime_error("no free backup folder name for " + stamp_);
  }
  bool claimed() const { return path_.has_value(); }
  // Call only when claimed() is true: dereferencing the empty optional is undefined behaviour.
  const fs::path& path() const { return *path_; }

 private:
  fs::path root_;
  std::string stamp_;
  std::optional<fs::path> path_;
};

// Appends part by part, because joining a path that begins with a slash would replace root
// altogether.
fs::path below(const fs::path& root, std::string_view rel) {
  fs::path p = root;
  for (const auto& part : text::split(normalise_update_path(rel), "/")) p /= part;
  return p;
}

// The staged tree's VERSION line and notes; failures give "" and {}.
std::string staged_version(const fs::path& staging) {
  // Read after the change is committed, where a throw would report a finished update as failed; an
  // unreadable file therefore only leaves the version empty.
  const auto content = files::try_read(staging / "VERSION");
  if (!content || !text::is_valid_utf8(*content)) return {};
  return first_version_line(*content);
}

Json staged_notes(const fs::path& staging, const std::string& version) {
  try {
    const auto content = files::read(staging / "static" / "update-notes.json");
    if (!content || !text::is_valid_utf8(*content)) return Json::object();
    return safe_update_notes(json::parse(*content), version);
  } catch (const std::exception&) {
    return Json::object();
  }
}

// Describes the source that succeeded. errors holds the failures of sources tried before it and
// reaches the answer as download_errors even though the update went through.
struct Staged {
  std::string source;
  fs::path folder;
  UpdateFileList lists;
  bool fallback_used = false;
  std::vector<std::string> errors;
};

// Returns on the first source that stages completely and throws 502 when none does. staging_of_run
// is set only on success; a failed attempt removes its own folder before the next one starts.
Staged stage(Updater& u, const models::UpdateRequest& request, const std::string& requested,
             std::optional<fs::path>& staging_of_run) {
  const auto& s = u.setup();
  std::vector<std::string> order = {requested};
  if (request.fallback) order.push_back(other_source(requested));
  const StagingContext ctx = u.staging_context(request.allow_downgrade);
  Staged staged;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::string& source = order[i];
    const std::string label = source_label(source);
    // Stamp, process id and source together keep two processes, and the two sources of one run, in
    // separate folders.
    const fs::path folder = locations::update_staging_dir(s.data_dir) /
                            (timeutil::local_stamp(kStampFormat) + "-" +
                             std::to_string(::getpid()) + "-" + source);
    // A folder of the same name can only be a leftover, and its files must not mix with the new
    // download.
    remove_quietly(folder);
    s.out("[update] 尝试下载源 [" + std::to_string(i + 1) + "/" + std::to_string(order.size()) +
          "] " + label + "（" + source + "）→ " + folder.string());
    try {
      staged.lists = stage_update_from_source(ctx, source, folder);
      staged.source = source;
      staged.folder = folder;
      staged.fallback_used = i > 0;
      staging_of_run = folder;
      s.out("[update] 下载源 " + label + " 成功，共 " + std::to_string(staged.lists.files.size()) +
            " 个文件");
      return staged;
    } catch (const std::exception& e) {
      remove_quietly(folder);
      s.out("[update] 下载源 " + label + " 失败：" + e.what());
      if (s.err) s.err(std::string("[update] ") + label + " failure: " + e.what());
      // What a source said (a status line, a listed name) is quoted, never relayed whole.
      staged.errors.push_back(label + "：" + http::quote_outside(e.what(), keys::Scrubber()));
    }
  }
  const std::string joined = staged.errors.empty() ? "未知错误" : text::join(staged.errors, "；");
  s.out("[update] 所有下载源均失败 → " + joined);
  throw http::Error(502, "所有下载源均失败 → " + joined);
}

}  // namespace

Json update_from_github(Updater& u, const models::UpdateRequest& request) {
  if (u.keys().empty()) throw http::Error(503, "未配置更新签名公钥，无法应用更新");
  const auto& s = u.setup();
  // Taken without waiting, so a second request is answered 409 at once and does not queue behind a
  // download.
  std::unique_lock lock(*s.update_lock, std::try_to_lock);
  if (!lock.owns_lock()) throw http::Error(409, kChangeBusy);

  std::optional<fs::path> staging_of_run;
  // Holds a reference, so it sees the folder that stage fills in later. It is declared after the
  // optional and so destroyed before it.
  struct Cleanup {
    std::optional<fs::path>& folder;
    ~Cleanup() {
      if (folder) remove_quietly(*folder);
    }
  } cleanup{staging_of_run};

  const std::string requested = normalize_update_source(request.source);
  const std::string stamp = timeutil::local_stamp(kStampFormat);
  BackupFolder backup(s.data_dir / "update_backups", stamp);
  // Runs before the Changeover exists, so the data folder is not locked during the download, and
  // outside the try, so its 502 reaches the caller unchanged.
  const Staged staged = stage(u, request, requested, staging_of_run);

  std::vector<std::string> updated;
  try {
    // Constructing it locks the data folder and first settles what an interrupted change left, so
    // the backup below copies settled files.
    Changeover change(u.change_site(), "update");
    if (change.settled()) s.out(*change.settled());
    // Root files that exist now are copied into the backup first.
    std::vector<std::pair<std::string, fs::path>> targets;
    std::vector<fs::path> copies;
    for (const auto& rel : staged.lists.root_files) {
      const fs::path target = safe_update_target(s.base_dir, rel);
      targets.emplace_back(rel, target);
      std::error_code ec;
      // The link itself is examined, so a dangling link counts as present and is not taken for a
      // new file.
      if (!fs::exists(fs::symlink_status(target, ec))) {
        // The empty path keeps copies in step with targets by index and tells add that there is no
        // backup copy.
        copies.emplace_back();
        continue;
      }
      const fs::path copy = below(backup.claim(), rel);
      fs::create_directories(copy.parent_path());
      copy_file_with_time(target, copy);
      copies.emplace_back(copy);
    }
    // Checked before anything live is registered, so an incomplete staged folder ends the run with
    // the program untouched.
    if (!fs::is_directory(staged.folder / "static")) {
      throw std::runtime_error("GitHub static 暂存目录不存在，已取消更新");
    }
    const fs::path live = safe_static_dir(s.base_dir, s.static_dir);
    fs::path static_copy;
    if (exists_no_follow(live)) {
      static_copy = backup.claim() / "static";
      copy_tree(live, static_copy);
    }

    // Every new item is made beside its live one, and then all go in: the front end first, then
    // VERSION and main. Until the last is in and recorded, every one can be put back.
    const fs::path fresh_static = change.add(live, true, static_copy, ".update_new");
    std::vector<fs::path> fresh_roots;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      fresh_roots.push_back(change.add(targets[i].second, false, copies[i], ".update_tmp"));
    }
    // Writes the record to disk before the first new copy is made, so a crash from here on can be
    // undone at the next start. undo does nothing without it, which is why the call stands outside
    // the inner try.
    change.begin();
    try {
      copy_tree(staged.folder / "static", fresh_static);
      u.fault("static");
      for (std::size_t i = 0; i < targets.size(); ++i) {
        fs::create_directories(targets[i].second.parent_path());
        copy_file_with_time(below(staged.folder, targets[i].first), fresh_roots[i]);
        u.fault("root:" + targets[i].first);
      }
      // What commit returns is only clean-up left over: the new files are already in and recorded,
      // so it is logged and not treated as a failure.
      for (const std::string& left : change.commit()) s.out("[update] 更新已完成，留待下次收尾：" + left);
    } catch (const std::exception& e) {
      // undo runs while the message is built, so whatever could not be put back is named in the
      // error.
      throw ChangeFailed(files::failure_text(e), change.undo());
    }
    updated = staged.lists.static_files;
    for (const auto& [rel, target] : targets) updated.push_back(rel);
  } catch (const http::Error&) {
    // Passed on first, or the general handler below would turn its status into 500.
    throw;
  } catch (const ChangeBusy& e) {
    throw http::Error(409, e.what());
  } catch (const std::exception& e) {
    s.out(std::string("[update] 更新失败：") + e.what());
    throw http::Error(500, std::string("更新失败：") + files::failure_text(e));
  }

  // The Changeover has gone out of scope, so the data folder is unlocked before a restart is asked
  // for. The short circuit means restart is called only when it was requested and something
  // changed.
  const bool restart_scheduled =
      request.auto_restart && !updated.empty() && u.restart(request.restart_delay);
  const std::string version = staged_version(staged.folder);
  Json notes = staged_notes(staged.folder, version);
  std::error_code ec;
  // claimed() comes first because path() needs it; a first installation with nothing to back up
  // reports an empty backup_dir.
  const bool backup_exists = backup.claimed() && fs::is_directory(backup.path(), ec);
  Json errors = Json::array();
  for (const auto& e : staged.errors) errors.push_back(e);
  const auto count = updated.size();
  return Json{{"ok", true},
              {"source", staged.source},
              {"source_label", source_label(staged.source)},
              {"requested_source", requested},
              {"fallback_used", staged.fallback_used},
              {"download_errors", errors},
              {"updated", updated},
              {"count", count},
              {"version", version},
              {"update_notes", notes},
              {"backup_dir", backup_exists ? backup.path().string() : std::string()},
              {"restart_required", true},
              {"restart_scheduled", restart_scheduled}};
}

}  // namespace morvat::update
