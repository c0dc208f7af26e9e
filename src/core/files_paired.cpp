#include "core/files_paired.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include "core/ids.hpp"
#include "core/storage_errors.hpp"

namespace morvat::files {

namespace {

enum class Kind { Link, Copy, None };

constexpr std::size_t kHexDigits = 12;

std::string_view end_of(Kind kind) {
  switch (kind) {
    case Kind::Link: return ".earlier";
    case Kind::Copy: return ".earlier-copy";
    case Kind::None: return ".none-earlier";
  }
  return {};
}

[[noreturn]] void throw_errno(int err, const std::string& what, const fs::path& path) {
  throw std::system_error(err, std::generic_category(), what + " " + path.string());
}

bool is_absent(int err) { return err == ENOENT || err == ENOTDIR; }

std::string head_of(const fs::path& file) { return "." + file.filename().string().substr(0, 200) + "."; }

fs::path second_name(const fs::path& file, std::string_view hex, Kind kind) {
  return file.parent_path() / (head_of(file) + std::string(hex) + std::string(end_of(kind)));
}

// The status of `path` (a link as a link); nullopt when nothing is there. A failure to look throws,
// so that what a save kept is never taken for nothing.
std::optional<struct stat> look(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return st;
  if (is_absent(errno)) return std::nullopt;
  throw_errno(errno, "cannot look at", path);
}

void remove_if_there(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && !is_absent(errno)) throw_errno(errno, "cannot remove", path);
}

void rename_or_throw(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw_errno(errno, "cannot put back", to);
}

bool later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

struct PairedFile::Earlier {
  fs::path path;  // its second name
  Kind kind = Kind::Link;
  std::string hex;
};

namespace {

using Earlier = PairedFile::Earlier;

// Keeps `file` as it is before a save, under a second name with `hex`. Throws when it cannot:
// nothing has changed then.
Earlier keep_earlier(const fs::path& file, const std::string& hex) {
  const std::optional<struct stat> st = look(file);
  if (!st) {
    const fs::path marker = second_name(file, hex, Kind::None);
    if (!create_exclusive(marker)) throw_errno(EEXIST, "cannot keep", marker);
    return {marker, Kind::None, hex};
  }
  const fs::path link = second_name(file, hex, Kind::Link);
  if (::link(file.c_str(), link.c_str()) == 0) return {link, Kind::Link, hex};
  // No hard link here (a file system without them, or a limit of links): a copy, as private as
  // the file itself.
  const fs::path copy = second_name(file, hex, Kind::Copy);
  write_atomic(copy, read_or_throw(file), static_cast<fs::perms>(st->st_mode & 07777));
  return {copy, Kind::Copy, hex};
}

// Puts back in `file`'s place what `earlier` kept (a file that did not exist is removed again);
// the second name goes with it. Throws std::system_error.
void put_back(const fs::path& file, const Earlier& earlier) {
  if (earlier.kind == Kind::None) {
    remove_if_there(file);
    remove_if_there(earlier.path);
    return;
  }
  rename_or_throw(earlier.path, file);
}

// A second name that a save which stood, or failed and put its file back, needs no more. One that
// cannot be removed: the save still stands or failed as it said, so it names no save a start
// should put back; the start removes it.
void drop(const Earlier& earlier) noexcept { ::unlink(earlier.path.c_str()); }

// A save of a PairedFile whose other part runs on this thread.
struct PairSave {
  Earlier& earlier;  // the first file's
  enum class Partner { Untouched, Written, Stands } partner = Partner::Untouched;
  std::error_code partner_stuck;  // Written: why the partner could not be put back
};

thread_local PairSave* t_save = nullptr;

}  // namespace

PairedFile::PairedFile(fs::path path) : path_(std::move(path)) {}

PairedFile::~PairedFile() { finish(); }

StoreFile PairedFile::read_store() const {
  {
    std::lock_guard lock(held_lock_);
    if (held_) return held_->kind == Kind::None ? StoreFile{} : read_store_file(held_->path);
  }
  return read_store_file(path_);
}

std::optional<std::string> PairedFile::read() const {
  StoreFile found = read_store();
  if (found.found == StoreFile::Found::Nothing) return std::nullopt;
  if (found.found == StoreFile::Found::NotAFile) throw_errno(EISDIR, "cannot read", path_);
  return std::move(found.bytes);
}

bool PairedFile::settle() {
  std::lock_guard lock(held_lock_);
  if (!held_) return false;
  put_back(path_, *held_);
  held_.reset();
  return true;
}

void PairedFile::finish() noexcept {
  try {
    settle();
  } catch (...) {
    // Its second names stay: the next start puts the file back from them.
  }
}

void PairedFile::write(std::string_view data, std::optional<fs::perms> mode, const std::function<void()>& then) {
  settle();
  if (!then) {
    write_atomic(path_, data, mode);
    return;
  }
  Earlier earlier = keep_earlier(path_, ids::random_hex(kHexDigits / 2));
  try {
    write_atomic(path_, data, mode);
  } catch (...) {
    drop(earlier);  // the file is as it was
    throw;
  }
  PairSave save{earlier, PairSave::Partner::Untouched, {}};
  struct OnThisThread {
    PairSave* outer;
    explicit OnThisThread(PairSave& save) : outer(std::exchange(t_save, &save)) {}
    ~OnThisThread() { t_save = outer; }
  };
  try {
    {
      OnThisThread on_this_thread(save);
      then();
    }
    // Nothing written to a second file: the save stands once the first file's second name goes.
    if (save.partner == PairSave::Partner::Untouched) remove_if_there(earlier.path);
    return;
  } catch (...) {
    if (save.partner == PairSave::Partner::Stands) throw;
    if (save.partner == PairSave::Partner::Written) {
      // Both files hold the refused save and neither could be put back: they stay as they are
      // (readers meet no mix), and the next start puts both back.
      throw unfinished_save(save.partner_stuck, path_.filename().string());
    }
    try {
      put_back(path_, earlier);
    } catch (const std::system_error& e) {
      // Half done: the second name stays for the next start; meanwhile this object holds the old
      // content for the readers and the next change (a failure to note that here leaves it to
      // the start alone).
      try {
        std::lock_guard lock(held_lock_);
        held_ = std::make_unique<Earlier>(std::move(earlier));
      } catch (...) {
      }
      throw unfinished_save(e.code(), path_.filename().string());
    }
    throw;
  }
}

void PairedFile::write_partner(const fs::path& file, std::string_view data, std::optional<fs::perms> mode) {
  PairSave* const save = t_save;
  if (save == nullptr || save->partner != PairSave::Partner::Untouched) {
    write_atomic(file, data, mode);
    return;
  }
  const Earlier earlier = keep_earlier(file, save->earlier.hex);
  try {
    write_atomic(file, data, mode);
  } catch (...) {
    drop(earlier);
    throw;
  }
  // Both files hold the save: it stands once the first file's second name is gone, under this
  // file's lock, so no other write of it comes between.
  try {
    remove_if_there(save->earlier.path);
  } catch (...) {
    // It cannot stand: this file goes back too, and the save fails as any other.
    try {
      put_back(file, earlier);
    } catch (const std::system_error& e) {
      save->partner = PairSave::Partner::Written;
      save->partner_stuck = e.code();
    }
    throw;
  }
  save->partner = PairSave::Partner::Stands;
  drop(earlier);
}

namespace {

// A second name of `file` in its folder's listing: its hex and kind.
struct Found {
  std::string hex;
  Kind kind;
  fs::path path;
  struct timespec changed {};
};

std::optional<std::pair<std::string, Kind>> second_name_form(std::string_view name, std::string_view head) {
  if (!name.starts_with(head) || name.size() < head.size() + kHexDigits) return std::nullopt;
  const std::string_view hex = name.substr(head.size(), kHexDigits);
  if (hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
  const std::string_view end = name.substr(head.size() + kHexDigits);
  for (const Kind kind : {Kind::Link, Kind::Copy, Kind::None}) {
    if (end == end_of(kind)) return std::make_pair(std::string(hex), kind);
  }
  return std::nullopt;
}

// The second names of `file` (each with the time its entry last changed: a hard link's is the
// moment the save replaced the file), newest first. Throws when the folder cannot be listed.
std::vector<Found> second_names_of(const fs::path& file) {
  const fs::path folder = file.parent_path();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) {
    if (is_absent(errno)) return {};
    throw_errno(errno, "cannot list", folder);
  }
  const std::string head = head_of(file);
  std::vector<Found> out;
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (auto form = second_name_form(entry->d_name, head)) {
      Found found{std::move(form->first), form->second, folder / entry->d_name};
      if (const std::optional<struct stat> st = look(found.path)) {
        found.changed = st->st_ctim;
        out.push_back(std::move(found));
      }
    }
    errno = 0;
  }
  if (errno != 0) throw_errno(errno, "cannot list", folder);
  std::sort(out.begin(), out.end(), [](const Found& a, const Found& b) { return later(a.changed, b.changed); });
  return out;
}

// Whether a hard link kept by a save still stands for `file` as last answered: it is not the file
// itself (a save killed before it replaced the file), and the file was not written since it was
// replaced (by a save that stood, an older release's, or the user). A copy or a marker is made
// only by a save that never stood: nothing writes the file while it waits.
bool stands_for_last_answered(const fs::path& file, const Found& kept) {
  if (kept.kind != Kind::Link) return true;
  const std::optional<struct stat> live = look(file);
  if (!live) return true;
  const std::optional<struct stat> own = look(kept.path);
  if (!own) return false;
  if (live->st_dev == own->st_dev && live->st_ino == own->st_ino) return false;
  return !later(live->st_mtim, own->st_ctim);
}

Earlier earlier_of(const Found& found) { return {found.path, found.kind, found.hex}; }

// An older release's form: the earlier content kept beside the file.
bool put_back_beside(const fs::path& file) {
  const fs::path copy = file.parent_path() / (file.filename().string() + ".before-unfinished-save");
  const fs::path marker = file.parent_path() / (file.filename().string() + ".none-before-unfinished-save");
  if (look(copy)) {
    remove_if_there(marker);
    rename_or_throw(copy, file);
    return true;
  }
  if (!look(marker)) return false;
  remove_if_there(file);
  remove_if_there(marker);
  return true;
}

bool put_back_pair(const FilePair& pair) {
  bool any = false;
  for (const Found& kept : second_names_of(pair.file)) {
    std::vector<Found> partners;
    for (Found& other : second_names_of(pair.partner)) {
      if (other.hex == kept.hex) partners.push_back(std::move(other));
    }
    if (!stands_for_last_answered(pair.file, kept)) {
      for (const Found& other : partners) remove_if_there(other.path);
      remove_if_there(kept.path);
      continue;
    }
    // The second file first: until the first file's second name goes, a start that is cut here
    // does it again.
    for (const Found& other : partners) {
      if (stands_for_last_answered(pair.partner, other)) {
        put_back(pair.partner, earlier_of(other));
      } else {
        remove_if_there(other.path);
      }
    }
    put_back(pair.file, earlier_of(kept));
    any = true;
  }
  return put_back_beside(pair.file) || any;
}

}  // namespace

std::vector<PutBack> put_back_unfinished_saves(const std::vector<FilePair>& pairs) {
  std::vector<PutBack> out(pairs.size());
  std::set<fs::path> stuck_partners;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    try {
      out[i].put_back = put_back_pair(pairs[i]);
    } catch (...) {
      out[i].failure = std::current_exception();
      stuck_partners.insert(pairs[i].partner);
    }
  }
  // What is left beside a partner belongs to saves that stood (their last step was cut).
  for (const FilePair& pair : pairs) {
    if (stuck_partners.contains(pair.partner)) continue;
    try {
      for (const Found& other : second_names_of(pair.partner)) remove_if_there(other.path);
    } catch (...) {
      // a later start removes them
    }
  }
  return out;
}

}  // namespace morvat::files
