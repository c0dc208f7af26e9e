#pragma once
// Putting a new set of program files in place (an update, a rollback) so that the program is
// always one version: the front-end folder, VERSION and main all old or all new.
//
//   Changeover change(site, "update");            // finishes what an earlier one left first
//   const fs::path fresh = change.add(live_static, true, backup / "static", ".update_new");
//   change.begin();                               // the record, before anything is made
//   copy_tree(staged / "static", fresh);          // every new item made beside its live one
//   try { change.commit(); } catch (const std::exception&) { errors = change.undo(); ... }
//
// The record (data/update_in_progress.json, written atomically) names each item with the
// identity (device and inode) of what was live, and where its new content and the old one wait.
// Each item goes in by one exchange of names, which keeps what was live beside it; nothing that
// was live is removed before every item is in and the record says so. Putting back finds the old
// content by its identity wherever the steps left it (else copies the backup's), so it needs no
// space, can be repeated after any interruption, and tries every item. A start that finds a
// record finishes it (recover_changeover) before it serves. While a changeover runs, the data
// folder is locked (flock), so another process of the same data never takes it for interrupted.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace morvat::update {

namespace fs = std::filesystem;

struct ChangeSite {
  fs::path base_dir;  // the program folder
  fs::path data_dir;  // where the record lies
  // Tests: called at each named step ("record", "put:VERSION", "changed", "restore:static", ...).
  // A std::exception thrown there fails the step as a file-system error would; anything else
  // stands for the process ending there (nothing is put back).
  std::function<void(std::string_view step)> step;
};

// Another process is changing the program files of this data folder now, or the unfinished
// change of another program folder waits in it. what() is the refusal's text (409): kChangeBusy,
// or for another folder's change that text, the folder and what to do.
struct ChangeBusy : std::runtime_error {
  using std::runtime_error::runtime_error;
};
inline constexpr const char* kChangeBusy = "正在更新中，请稍后再试";

// A change that failed and was put back. Its text names the failure and then each step of
// putting back that failed as well ("…；还原未完成：…"), which the next start finishes.
struct ChangeFailed : std::runtime_error {
  ChangeFailed(std::string_view failure, const std::vector<std::string>& restore_errors);
};

fs::path change_record_path(const fs::path& data_dir);

class Changeover {
 public:
  // Locks the data folder (ChangeBusy when another process holds it, or when the record of
  // another program folder's change waits there) and finishes a changeover that an earlier run
  // left, also one of this folder under its former name, moved or renamed since (std::runtime_error
  // naming what could not be put back).
  Changeover(ChangeSite site, std::string kind);
  ~Changeover();  // unlocks; puts nothing back by itself (undo())
  Changeover(const Changeover&) = delete;
  Changeover& operator=(const Changeover&) = delete;

  // What finishing the earlier changeover did, for the log; nothing when there was none.
  const std::optional<std::string>& settled() const;

  // Adds one live item (a folder or a file of the program folder, which need not exist) before
  // begin(): returns where its new content goes (`live` with `fresh_suffix` appended), which the
  // caller fills after begin(). `backup_copy`: a copy of the live content, or empty.
  fs::path add(const fs::path& live, bool folder, const fs::path& backup_copy, std::string_view fresh_suffix);
  // Writes the record. Nothing live has changed yet.
  void begin();
  // Puts every item in place, in the order added, then records that all are in and removes what
  // waited beside them. A throw means the change is not made: undo() then. A failure of that
  // last tidying is no failure (the record stays, and the next start or change tidies up); its
  // texts are returned.
  std::vector<std::string> commit();
  // Puts back everything changed, trying every item. Returns the texts of the steps that failed;
  // none: the program is as it was, and the record and everything beside the items are gone.
  // Otherwise the record stays, so the next start (or change) puts the rest back.
  std::vector<std::string> undo();

 private:
  struct State;
  ChangeSite site_;
  int lock_fd_ = -1;
  std::unique_ptr<State> state_;
};

// At start, before anything is served: an interrupted changeover is undone (or, when only its
// tidying was left, finished), also one recorded under this folder's former name (its items found
// here by identity); one of another program folder is left to it, and the log says which; then a front-end folder that an older program's swap left aside
// ("static.update_old-<stamp>", with no `static`) comes back. Returns what it did, for the log.
// Throws std::runtime_error when it cannot (the program must not start as a mix of versions).
std::vector<std::string> recover_program_files(const ChangeSite& site, const fs::path& static_dir);

}  // namespace morvat::update
