/*
 * Lists the folders that updates saved and puts a chosen one back over the live program. A
 * rollback holds the same lock as an update and uses the same Changeover: it resolves the name to
 * a path, registers each restorable item while collecting it as a piece, then fills the new copies
 * and commits them together. It takes no backup of what it replaces. Files that do not qualify are
 * reported as skipped and do not stop the rest.
 */
#include "update/backups.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "core/files.hpp"
#include "core/storage_errors.hpp"
#include "core/time.hpp"
#include "http/error.hpp"
#include "update/changeover.hpp"
#include "update/paths.hpp"
#include "update/updater.hpp"

namespace morvat::update {

namespace fs = std::filesystem;

namespace {

// Reads the time of the entry itself, not of a link's target, and gives 0 on failure so one bad
// entry does not end the listing. 5 s and 250000000 ns give 5.25.
double modified_seconds(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0.0;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// True when `inner` is `outer` or lies below it, part by part (no link resolved).
bool lexically_inside(const fs::path& outer, const fs::path& inner) {
  // Reaching the end of outer means all its parts matched. /d/backups and /d/backups2 differ in
  // the last part, though a plain string prefix test would accept the pair.
  const auto [end, _] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return end == outer.end();
}

}  // namespace

Json list_update_backups(const fs::path& data_dir) {
  const fs::path root = data_dir / "update_backups";
  Json backups = Json::array();
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return backups;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root)) names.push_back(entry.path().filename().string());
  // Sorting through reverse iterators leaves the names in descending order.
  std::sort(names.rbegin(), names.rend());
  for (const auto& name : names) {
    const fs::path folder = root / name;
    // Examines the entry itself, so a link to a folder is not listed as a backup.
    if (!fs::is_directory(fs::symlink_status(folder, ec))) continue;
    backups.push_back({{"name", name},
                       {"file_count", count_files(folder)},
                       {"created_at", modified_seconds(folder)}});
  }
  return backups;
}

Json rollback_update(Updater& u, const models::RollbackRequest& request) {
  if (request.name.empty()) throw http::Error(400, "缺少备份名称");
  const auto& s = u.setup();
  std::unique_lock lock(*s.update_lock, std::try_to_lock);
  if (!lock.owns_lock()) throw http::Error(409, kChangeBusy);
  try {
    const fs::path backups = fs::absolute(s.data_dir / "update_backups").lexically_normal();
    // System calls end a path at a NUL, so the path used would differ from the one compared.
    if (request.name.find('\0') != std::string::npos) throw http::Error(400, "备份路径不安全");
    // An absolute name replaces the backups folder in the join, and normalising folds "..", so
    // both cases show up in the comparison below.
    const fs::path backup = fs::absolute(backups / request.name).lexically_normal();
    std::error_code ec;
    // Lexically inside, and inside after links are resolved: a link cannot lead elsewhere.
    if (!lexically_inside(backups, backup) ||
        (fs::exists(fs::symlink_status(backup, ec)) && !files::is_within(backups, backup))) {
      throw http::Error(400, "备份路径不安全");
    }
    // A missing folder skips the link test above, so it is answered with 404 and not as a bad
    // path.
    if (!fs::is_directory(backup, ec)) throw http::Error(404, "备份不存在");

    Json restored = Json::array();
    Json skipped = Json::array();
    Changeover change(u.change_site(), "rollback");
    if (change.settled() && s.out) s.out(*change.settled());
    // What goes back: the backup's front end whole, and each root file it holds.
    struct Piece {
      fs::path from;
      fs::path fresh;
      bool folder;
    };
    std::vector<Piece> pieces;
    const fs::path backup_static = backup / "static";
    if (fs::is_directory(fs::symlink_status(backup_static, ec))) {
      const fs::path live = safe_static_dir(s.base_dir, s.static_dir);
      // The empty backup path means undo can find the old content only by its identity under one
      // of the item's names; there is no copy to fall back on.
      pieces.push_back({backup_static, change.add(live, true, {}, ".rollback_new"), true});
      for (const auto& rel : walk_files(backup_static)) restored.push_back("static/" + rel);
    }
    for (const auto& rel : walk_files(backup)) {
      // Already covered by the folder piece above, which goes in as a whole.
      if (rel.starts_with("static/")) continue;
      if (!update_allowed_file(rel)) {
        skipped.push_back(rel);
        continue;
      }
      fs::path target;
      try {
        target = safe_update_target(s.base_dir, rel);
      } catch (const UpdatePathError&) {
        skipped.push_back(rel);
        continue;
      }
      const fs::path source = backup / rel;
      if (!fs::is_regular_file(fs::symlink_status(source, ec))) {
        skipped.push_back(rel);  // a link is never followed
        continue;
      }
      pieces.push_back({source, change.add(target, false, {}, ".rollback_tmp"), false});
      restored.push_back(rel);
    }

    // Everything is made beside the live items before the first goes in; a failure puts back
    // what had gone in.
    if (!pieces.empty()) {
      change.begin();
      try {
        for (const Piece& piece : pieces) {
          if (piece.folder) {
            copy_tree(piece.from, piece.fresh);
          } else {
            fs::create_directories(piece.fresh.parent_path());
            fs::copy_file(piece.from, piece.fresh, fs::copy_options::overwrite_existing);
          }
        }
        for (const std::string& left : change.commit()) {
          if (s.out) s.out("[update] 回滚已完成，留待下次收尾：" + left);
        }
      } catch (const std::exception& e) {
        // Covers a failed copy as well as a failed commit: undo restores what was live and clears
        // the new copies.
        throw ChangeFailed(files::failure_text(e), change.undo());
      }
    }

    // An empty restored list never triggers a restart, even when one was requested.
    const bool restart_scheduled =
        request.auto_restart && !restored.empty() && u.restart(request.restart_delay);
    const auto count = restored.size();
    return Json{{"ok", true},
                {"restored", restored},
                {"skipped", skipped},
                {"count", count},
                {"restart_required", true},
                {"restart_scheduled", restart_scheduled}};
  } catch (const http::Error&) {
    throw;
  } catch (const ChangeBusy& e) {
    throw http::Error(409, e.what());
  } catch (const std::exception& e) {
    throw http::Error(500, std::string("回滚失败：") + files::failure_text(e));
  }
}

}  // namespace morvat::update
