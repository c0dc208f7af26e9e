#include "update/changeover.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "update/paths.hpp"

namespace morvat::update {

namespace {

struct Identity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The identity of the folder a path leads to (links followed): one folder reached by two paths
// has one identity.
std::optional<Identity> folder_identity(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// One live item of the program folder. Names are relative to it.
struct Item {
  std::string name;
  bool folder = false;
  std::optional<Identity> old;  // what was live; none: nothing was
  std::string fresh;            // the new content; after an exchange of names, the old one
  std::string backup;           // a copy of the old content (absolute), or empty
};

struct Record {
  std::string kind;   // "update" or "rollback"
  std::string state;  // "changing", then "changed" once every item is in
  std::string program;
  std::vector<Item> items;
};

// The names beside an item that the change may leave: the old content where the system cannot
// exchange names, a copy taken from the backup, what a restore pushed out.
std::string side_name(const Record& r, const Item& item, std::string_view what) {
  return item.name + "." + r.kind + "_" + std::string(what);
}

const char* kind_text(const Record& r) { return r.kind == "rollback" ? "回滚" : "更新"; }

Json record_json(const Record& r) {
  Json items = Json::array();
  for (const Item& item : r.items) {
    items.push_back({{"name", item.name},
                     {"folder", item.folder},
                     {"old", item.old ? Json{{"dev", item.old->dev}, {"ino", item.old->ino}} : Json()},
                     {"fresh", item.fresh},
                     {"backup", item.backup}});
  }
  return Json{{"kind", r.kind}, {"state", r.state}, {"program", r.program}, {"items", items}};
}

// A name of the program folder's top level as the record holds it (no separator, no "..").
std::string plain_name(const Json& v) {
  std::string name = v.get<std::string>();
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    throw std::runtime_error("bad name");
  }
  return name;
}

Record parse_record(const std::string& text) {
  const Json doc = json::parse(text);
  Record r;
  r.kind = doc.at("kind").get<std::string>();
  r.state = doc.at("state").get<std::string>();
  r.program = doc.at("program").get<std::string>();
  if ((r.kind != "update" && r.kind != "rollback") || (r.state != "changing" && r.state != "changed")) {
    throw std::runtime_error("unknown kind or state");
  }
  for (const Json& it : doc.at("items")) {
    Item item;
    item.name = plain_name(it.at("name"));
    item.folder = it.at("folder").get<bool>();
    if (const Json& old = it.at("old"); !old.is_null()) {
      item.old = Identity{old.at("dev").get<std::uint64_t>(), old.at("ino").get<std::uint64_t>()};
    }
    item.fresh = plain_name(it.at("fresh"));
    item.backup = it.at("backup").get<std::string>();
    r.items.push_back(std::move(item));
  }
  return r;
}

void step(const ChangeSite& site, std::string_view name) {
  if (site.step) site.step(name);
}

fs::path program_folder(const fs::path& base) { return fs::absolute(base).lexically_normal(); }

void write_record(const ChangeSite& site, const Record& r) {
  files::write_atomic(change_record_path(site.data_dir), json::dump_pretty(record_json(r), 2));
}

void forget_record(const ChangeSite& site) {
  step(site, "forget");
  const fs::path path = change_record_path(site.data_dir);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw fs::filesystem_error("remove", path, std::error_code(errno, std::generic_category()));
  }
}

// Puts one item's old content back in place. What was live is found by its identity wherever
// the steps left it; only when it is nowhere (someone removed it) does the backup's copy serve.
void restore_item(const ChangeSite& site, const Record& r, const Item& item) {
  const fs::path base = r.program;
  const fs::path live = base / item.name;
  if (!item.old) {  // nothing was there: whatever is there now came with the change
    if (!exists_no_follow(live)) return;
    step(site, "restore:" + item.name);
    fs::remove_all(live);
    return;
  }
  if (identity_of(live) == item.old) return;
  fs::path source;
  for (const fs::path& candidate : {base / item.fresh, base / side_name(r, item, "old")}) {
    if (identity_of(candidate) == item.old) source = candidate;
  }
  if (source.empty()) {
    if (item.backup.empty() || !exists_no_follow(item.backup)) {
      throw std::runtime_error("找不到 " + item.name + " 的原内容，也没有它的备份");
    }
    source = base / side_name(r, item, "restore");
    remove_quietly(source);
    step(site, "copy:" + item.name);
    if (item.folder) {
      copy_tree(item.backup, source);
    } else {
      copy_file_with_time(item.backup, source);
    }
  }
  const fs::path spare = base / side_name(r, item, "discard");
  remove_quietly(spare);
  step(site, "restore:" + item.name);
  put_in_place(source, live, spare);
}

// Every item's old content back, the last item first; every item is tried.
std::vector<std::string> restore_all(const ChangeSite& site, const Record& r) {
  std::vector<std::string> errors;
  for (auto it = r.items.rbegin(); it != r.items.rend(); ++it) {
    try {
      restore_item(site, r, *it);
    } catch (const std::exception& e) {
      errors.emplace_back(e.what());
    }
  }
  return errors;
}

// Removes what waits beside the items. Once the change is undone, the old content is live, and
// a name that still holds it (a restore that failed) is never removed.
std::vector<std::string> tidy(const ChangeSite& site, const Record& r, bool undone) {
  std::vector<std::string> errors;
  const fs::path base = r.program;
  for (const Item& item : r.items) {
    for (const std::string& name : {item.fresh, side_name(r, item, "old"), side_name(r, item, "restore"),
                                    side_name(r, item, "discard")}) {
      const fs::path p = base / name;
      if (!exists_no_follow(p)) continue;
      if (undone && item.old && identity_of(p) == item.old) {
        errors.push_back("未删除 " + p.string() + "：它仍是原内容");
        continue;
      }
      try {
        step(site, "tidy:" + name);
        fs::remove_all(p);
      } catch (const std::exception& e) {
        errors.emplace_back(e.what());
      }
    }
  }
  return errors;
}

// Undoes a change under way, or tidies one whose items are all in; the record goes only when
// nothing is left to do. Returns the failures (it throws none).
std::vector<std::string> settle(const ChangeSite& site, const Record& r) {
  const bool undoing = r.state == "changing";
  std::vector<std::string> errors;
  if (undoing) errors = restore_all(site, r);
  if (errors.empty()) errors = tidy(site, r, undoing);
  if (errors.empty()) {
    try {
      forget_record(site);
    } catch (const std::exception& e) {
      errors.emplace_back(e.what());
    }
  }
  return errors;
}

// The data folder locked for one changeover: -1 when another process holds it (the lock is
// advisory; a file system without it is no reason to refuse).
int lock_data_folder(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  const int fd = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -2;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void unlock(int fd) {
  if (fd >= 0) ::close(fd);
}

// Whether the items of a record whose program folder is gone are the items of the folder `here`,
// moved or renamed with it: the old content of every item that had one is found under one of its
// names here by its identity (device and inode, which a move within a file system keeps). Once
// every item is in ("changed"), an item whose names beside it were all tidied away is no evidence
// either way; a copy of the folder has new identities and is not taken for it.
bool items_are_here(const Record& r, const fs::path& here) {
  bool found_one = false;
  for (const Item& item : r.items) {
    if (!item.old) continue;
    bool found = false;
    for (const std::string& name : {item.name, item.fresh, side_name(r, item, "old")}) {
      found = found || identity_of(here / name) == item.old;
    }
    if (found) {
      found_one = true;
      continue;
    }
    if (r.state != "changed") return false;
    for (const std::string& name : {item.fresh, side_name(r, item, "old"), side_name(r, item, "restore"),
                                    side_name(r, item, "discard")}) {
      if (exists_no_follow(here / name)) return false;
    }
  }
  return found_one || r.state == "changed";
}

// The record as this folder's: its program folder `here`, and a backup that lay inside the old
// folder (a data folder inside the program folder) where it lies now.
Record moved_to(Record r, const fs::path& here) {
  const fs::path before = r.program;
  for (Item& item : r.items) {
    if (item.backup.empty()) continue;
    const fs::path inside = fs::path(item.backup).lexically_relative(before);
    if (!inside.empty() && !inside.native().starts_with("..")) item.backup = (here / inside).string();
  }
  r.program = here.string();
  return r;
}

// Which folder holds the unfinished change of a record that is not this folder's, and what to do.
std::string foreign_change(const std::string& program, bool gone) {
  if (gone) {
    return "程序文件夹 " + program + " 的更新尚未完成；该文件夹已不存在，本文件夹中也找不到它的文件。请把程序文件夹"
           "移回原处启动一次，或重新安装本程序";
  }
  return "程序文件夹 " + program + " 的更新尚未完成（它与本文件夹共用这个数据文件夹）。请从那个文件夹启动程序一次，"
         "它会完成或还原那次更新";
}

// Settles what an earlier changeover recorded, with the data folder locked. The line for the
// log, or nothing when there was no record. A record of this folder reached by another path, or
// of a program folder that was moved or renamed to this one, is settled here. A record of another
// program folder that still exists (two installs that share their data) is left to that one, as
// is one whose folder is gone and whose items are not found here; `foreign_refuses`: a new change
// would overwrite it, so it is refused with a text that names that folder and what to do.
std::optional<std::string> settle_recorded(const ChangeSite& site, bool foreign_refuses) {
  const fs::path path = change_record_path(site.data_dir);
  if (!exists_no_follow(path)) return std::nullopt;
  Record r;
  try {
    r = parse_record(files::read_or_throw(path));
  } catch (const std::exception& e) {
    throw std::runtime_error("更新记录无法读取（" + path.string() + "）：" + e.what());
  }
  const fs::path here = program_folder(site.base_dir);
  std::string moved;
  if (fs::path(r.program) != here) {
    const std::optional<Identity> recorded = folder_identity(r.program);
    if (recorded && recorded == folder_identity(here)) {
      r = moved_to(std::move(r), here);  // this folder, by another path
    } else if (!recorded && items_are_here(r, here)) {
      moved = "[update] 更新记录属于已移动的程序文件夹（" + r.program + "），其文件在本文件夹中，在此处理；";
      r = moved_to(std::move(r), here);
    } else {
      const std::string whose = foreign_change(r.program, !recorded);
      if (foreign_refuses) throw ChangeBusy(std::string(kChangeBusy) + "：" + whose);
      return "[update] 更新记录属于另一个程序文件夹，未处理：" + whose;
    }
  }
  const bool undoing = r.state == "changing";
  const std::vector<std::string> errors = settle(site, r);
  if (!errors.empty()) {
    throw std::runtime_error(std::string(undoing ? "上次中断的" : "上次的") + kind_text(r) +
                             (undoing ? "未能还原：" : "未能收尾：") + text::join(errors, "；"));
  }
  const std::string done = undoing ? std::string("上次中断的") + kind_text(r) + "已还原：程序文件回到" + kind_text(r) + "之前"
                                   : std::string("上次的") + kind_text(r) + "已完成收尾";
  return moved.empty() ? "[update] " + done : moved + done;
}

}  // namespace

struct Changeover::State {
  Record record;
  bool begun = false;
  std::optional<std::string> settled;
};

ChangeFailed::ChangeFailed(std::string_view failure, const std::vector<std::string>& restore_errors)
    : std::runtime_error(restore_errors.empty()
                             ? std::string(failure)
                             : std::string(failure) + "；还原未完成：" + text::join(restore_errors, "；") +
                                   "（下次启动时完成）") {}

fs::path change_record_path(const fs::path& data_dir) { return data_dir / "update_in_progress.json"; }

Changeover::Changeover(ChangeSite site, std::string kind)
    : site_(std::move(site)), state_(std::make_unique<State>()) {
  lock_fd_ = lock_data_folder(site_.data_dir);
  if (lock_fd_ == -1) throw ChangeBusy(kChangeBusy);
  try {
    state_->settled = settle_recorded(site_, true);
  } catch (...) {
    unlock(lock_fd_);
    throw;
  }
  state_->record.kind = std::move(kind);
  state_->record.state = "changing";
  state_->record.program = program_folder(site_.base_dir).string();
}

Changeover::~Changeover() { unlock(lock_fd_); }

const std::optional<std::string>& Changeover::settled() const { return state_->settled; }

fs::path Changeover::add(const fs::path& live, bool folder, const fs::path& backup_copy,
                         std::string_view fresh_suffix) {
  Record& r = state_->record;
  const fs::path base = r.program;
  Item item;
  item.name = fs::absolute(live).lexically_normal().lexically_relative(base).string();
  if (item.name.empty() || item.name.find('/') != std::string::npos || item.name.starts_with("..")) {
    throw std::runtime_error("not at the top of the program folder: " + live.string());
  }
  item.folder = folder;
  item.old = identity_of(live);
  item.fresh = item.name + std::string(fresh_suffix);
  item.backup = backup_copy.empty() ? std::string() : fs::absolute(backup_copy).lexically_normal().string();
  r.items.push_back(item);
  // Whatever an earlier process left under these names is no one's (the record was settled).
  for (const std::string& name : {item.fresh, side_name(r, item, "old"), side_name(r, item, "restore"),
                                  side_name(r, item, "discard")}) {
    remove_quietly(base / name);
  }
  return base / item.fresh;
}

void Changeover::begin() {
  write_record(site_, state_->record);
  state_->begun = true;
  step(site_, "record");
}

std::vector<std::string> Changeover::commit() {
  Record& r = state_->record;
  const fs::path base = r.program;
  for (const Item& item : r.items) {
    step(site_, "put:" + item.name);
    put_in_place(base / item.fresh, base / item.name, base / side_name(r, item, "old"));
  }
  Record changed = r;
  changed.state = "changed";
  write_record(site_, changed);
  // Made: from here on nothing is put back, and a failure only leaves something to tidy.
  r.state = "changed";
  state_->begun = false;
  try {
    step(site_, "changed");
  } catch (const std::exception& e) {
    return {e.what()};
  }
  return settle(site_, r);
}

std::vector<std::string> Changeover::undo() {
  if (!state_->begun) return {};
  std::vector<std::string> errors = settle(site_, state_->record);
  // A second pass for what a passing fault stopped; whatever still fails waits for the next start.
  if (!errors.empty()) errors = settle(site_, state_->record);
  state_->begun = !errors.empty();
  return errors;
}

std::vector<std::string> recover_program_files(const ChangeSite& site, const fs::path& static_dir) {
  std::vector<std::string> lines;
  if (exists_no_follow(change_record_path(site.data_dir))) {
    const int fd = lock_data_folder(site.data_dir);
    if (fd == -1) return {"[update] 另一个进程正在更换程序文件，其更新记录留给它处理"};
    try {
      if (auto line = settle_recorded(site, false)) lines.push_back(std::move(*line));
    } catch (...) {
      unlock(fd);
      throw;
    }
    unlock(fd);
  }
  if (recover_static_folder(site.base_dir, static_dir)) lines.emplace_back("[update] static 已从上次未完成的更新中恢复");
  return lines;
}

}  // namespace morvat::update
