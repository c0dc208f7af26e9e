#pragma once
// A save of two files, written one after the other (API/.env before the provider list, the
// RunningHub workflow store before its provider mirror), that no failure, kill or stop leaves as
// a mix of two saves: what a reader, a restart or the next change finds is the last answered save,
// both files of it.
//
// Each file's old content is kept beside it until the save stands, under a second name of the
// same folder: "." <name> "." <12 hex> and ".earlier" (a hard link, so putting it back is a rename
// that needs no room on a full disk), ".earlier-copy" (a copy with the file's mode, where the
// file system makes no hard links) or ".none-earlier" (empty: there was no file). Both files of
// one save carry the same 12 hex digits. No start sweep of temporaries removes these forms.
//
// The steps of a save: the first file's old content is kept, the first file is replaced, then
// the save's other part runs; its write of the second file (write_partner) keeps that file's old
// content, replaces it and removes the first file's second name, still under the second file's
// own lock: from that removal on the save stands, and the second file's second name goes after
// it. A save whose other part writes nothing stands once the first file's second name goes.
// Before it stands, a failure puts back what it replaced and passes on; a kill leaves the second
// names to the next start (put_back_unfinished_saves), which puts both files back.
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.hpp"

namespace morvat::files {

// The first file of such a save. One object per file for the run, kept by its store; changes go
// through it under the store's lock, reads need none.
//
// When putting the first file back fails too, the save is unfinished: unfinished_save() is thrown
// (the answer says the old content is kept for the next start), the second names stay on disk
// for the next start, and this object holds the old content until it can put it back: read()
// gives it (what was last answered, never the refused content), the next change puts it back
// first (settle()), and so does finish() at the stop. A save answered later leaves nothing behind
// that a start would put back over it.
class PairedFile {
 public:
  explicit PairedFile(fs::path path);
  ~PairedFile();  // finish()
  PairedFile(const PairedFile&) = delete;
  PairedFile& operator=(const PairedFile&) = delete;

  const fs::path& path() const { return path_; }

  // What was last answered, read as read_store_file reads.
  StoreFile read_store() const;
  // The same as bytes: nullopt when there is none; a non-file in its place throws (EISDIR).
  std::optional<std::string> read() const;
  // First in every change, before the file is read: what an unfinished save left goes back in
  // place. True when there was something. Throws std::system_error when it cannot: the change
  // then fails, and what was kept stays.
  bool settle();
  // The save (above); without `then`, a plain write_atomic. Call settle() first. Throws what
  // keeping the old content, the write or `then` threw (the files as they were), or
  // unfinished_save().
  void write(std::string_view data, std::optional<fs::perms> mode, const std::function<void()>& then = {});
  // The stop's last step for this file: what this object holds goes back in place; what cannot
  // stays on disk for the next start. Idempotent.
  void finish() noexcept;

  // A whole-file write (write_atomic) of the second file of a save: when a save of a PairedFile
  // runs its other part on this thread, its first such write is that save's second file (above);
  // any other write is a plain write_atomic. Call it under the second file's own lock.
  static void write_partner(const fs::path& file, std::string_view data, std::optional<fs::perms> mode = std::nullopt);

  struct Earlier;  // a file's content before a save, kept under a second name

 private:
  fs::path path_;
  mutable std::mutex held_lock_;
  std::unique_ptr<Earlier> held_;  // an unfinished save's first file, not yet put back
};

// The two files of such saves: `file` is the PairedFile, `partner` the file its saves' other part
// writes. Several pairs may share one partner.
struct FilePair {
  fs::path file;
  fs::path partner;
};

// What the start did for one pair: whether anything went back, and what failed (null: nothing).
struct PutBack {
  bool put_back = false;
  std::exception_ptr failure;
};

// At start, before the stores of these files are read: every save a kill, a failure or a stop
// left unfinished goes back to the last answered save, both files of it, from the second names
// it left (those of its own save, newest first, each only while its file was not written again
// since: a second name that is still the file itself, or older than the file's last write, names
// no unfinished save and just goes); then the second names go. A first file's earlier content
// that an older release kept as "<name>.before-unfinished-save" (an empty
// "<name>.none-before-unfinished-save" when there was none) goes back as well. One entry a pair,
// in order; a pair whose put-back fails keeps what it left for a later start, and its partner's
// second names stay too.
std::vector<PutBack> put_back_unfinished_saves(const std::vector<FilePair>& pairs);

}  // namespace morvat::files
