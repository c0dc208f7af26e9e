// The C library's file calls for tests: defined in the executable, they come before the C
// library's (and a sanitizer's) and hand every call no rule refuses to the next definition.
#include "file_faults.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <optional>

namespace {

using morvat::test::FileCall;
using morvat::test::FileFault;

// One fault with its running counts, which change only in judge() under g_mutex. The `id`, not a
// position or pointer, ties a rule to its FailingFileCalls, because adding or erasing rules moves
// the others in the vector.
struct Rule {
  int id = 0;
  FileFault fault;
  std::string armed_while;  // the environment's rules: only while this file exists
  // Matching calls that got as far as the skip test; writes covered by the `bytes_first` budget
  // return earlier and are not counted.
  int seen = 0;
  // Calls given a verdict after the skip test. Held calls count too, though they go on later; a
  // write cut short at the budget does not.
  int failed = 0;
  long long written = 0;
};

std::atomic<int> g_rules{0};  // rules alive; 0 keeps every call on its fast path
std::mutex g_mutex;
// A plain pointer is ready before any constructor runs, while a vector object might not be built
// yet when the first file call or rules_of_the_environment() comes.
std::vector<Rule>* g_list = nullptr;  // under g_mutex; never freed (calls may come at exit)
int g_next_id = 1;

// Makes the list on first use. The caller must hold g_mutex, both for this call and for as long as
// it uses the reference.
std::vector<Rule>& rules() {
  if (!g_list) g_list = new std::vector<Rule>();
  return *g_list;
}

// RTLD_NEXT starts the search after the object that holds this code, so a wrapper finds the
// following definition and not itself. Each wrapper keeps the result in a static local, so the
// lookup runs once per name.
template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// Reads the path through readlink, which is not defined here, so it cannot come back into these
// wrappers. On failure the result is empty, which then matches only rules with an empty
// `path_part`. readlink writes no terminator, hence the string built from its length.
std::string fd_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// Joins text only and resolves nothing: a path relative to the working directory stays relative,
// so `path_part` must occur in what the caller passed. With a directory descriptor open on /tmp/a,
// "b.txt" becomes "/tmp/a/b.txt".
std::string at_path(int dirfd, const char* path) {
  if (!path) return {};
  if (path[0] == '/' || dirfd == AT_FDCWD) return path;
  return fd_path(dirfd) + "/" + path;
}

// What a call must do: go on (nullopt), fail with an errno, (a write) go on cut to `cut` bytes,
// end the process, or wait while `hold` exists.
struct Verdict {
  int error = 0;
  std::optional<std::size_t> cut;
  bool end = false;
  // A copy of the rule's text, because the verdict is acted on after the lock is released, when
  // the rule may already be gone.
  std::string hold;
};

// Uses stat, which has no wrapper here. judge() calls this with g_mutex held, so a wrapped call in
// its place would try to take the same non-recursive mutex again.
bool exists(const std::string& file) {
  struct stat st;
  return ::stat(file.c_str(), &st) == 0;
}

// Finds the first rule, in order of registration, that has something to say about the call, and
// updates its counts. A rule that does not match, is not armed, still skips or is used up passes
// the call to the next rule. `other` is the second path of a rename or link, and `bytes` matters
// only for writes.
std::optional<Verdict> judge(FileCall call, const std::string& path, const std::string& other = {},
                             std::size_t bytes = 0) {
  std::lock_guard lock(g_mutex);
  for (Rule& rule : rules()) {
    const FileFault& f = rule.fault;
    if (f.call != call) continue;
    const bool matches = f.path_part.empty() || path.find(f.path_part) != std::string::npos ||
                         (!other.empty() && other.find(f.path_part) != std::string::npos);
    if (!matches) continue;
    // Tested before any count changes, so calls made while the file is absent use up neither the
    // skip nor the byte budget.
    if (!rule.armed_while.empty() && !exists(rule.armed_while)) continue;
    // The budget comes before skip and times. With bytes_first = 100, a first write of 60 passes
    // whole, a second of 60 is cut to the 40 left, and from the third on the tests below decide.
    // The bytes counted are those asked for, not those the real call reports. A write within the
    // budget ends the search, so later rules do not see it.
    if (call == FileCall::Write && f.bytes_first > 0 && rule.written < f.bytes_first) {
      const long long room = f.bytes_first - rule.written;
      if (static_cast<long long>(bytes) <= room) {
        rule.written += static_cast<long long>(bytes);
        return std::nullopt;
      }
      rule.written = f.bytes_first;
      return Verdict{0, static_cast<std::size_t>(room), false, {}};
    }
    // With skip = 2 the calls that find `seen` at 0 and 1 pass, and the third is the first to be
    // acted on.
    if (rule.seen++ < f.skip) continue;
    // A used-up rule steps aside instead of ending the search, so a later rule for the same path
    // can still act.
    if (f.times >= 0 && rule.failed >= f.times) continue;
    ++rule.failed;
    // The error is zeroed for an ending or holding rule because FileFault's `error` defaults to
    // EIO; left in, a held call would fail once its file is gone.
    return Verdict{f.end_process || !f.hold_while.empty() ? 0 : f.error, std::nullopt, f.end_process, f.hold_while};
  }
  return std::nullopt;
}

// Ends the process or holds the call as `v` says (outside the rules' lock); true when the call
// goes on as it is.
bool goes_on(const Verdict& v) {
  // Comes before the hold, so a rule with both set ends the process at once.
  if (v.end) ::_exit(morvat::test::kEndedAtFileCall);
  while (!v.hold.empty() && exists(v.hold)) ::usleep(2000);
  // A held call has neither error nor cut, so it goes on here after the wait. False leaves the
  // caller to apply the error or the shorter length.
  return v.error == 0 && !v.cut;
}

// A path argument as text (the C library's callers may pass null where the call then fails).
std::string str(const char* path) { return path ? std::string(path) : std::string(); }

// One atomic load, without the mutex, is the whole cost while no rule lives. The list itself is
// still read only under g_mutex.
bool active() { return g_rules.load(std::memory_order_acquire) > 0; }

// A refused call on a path: sets errno and says so.
bool refused(FileCall call, const std::string& path, const std::string& other = {}) {
  // judge() has released the lock by the time goes_on() may wait, so other threads' file calls and
  // the removal of rules are not blocked by a held call.
  std::optional<Verdict> v = judge(call, path, other);
  if (!v || goes_on(*v)) return false;
  if (v->error) {
    errno = v->error;
    return true;
  }
  return false;
}

// Tests active() first, so that no readlink is spent on the descriptor when there are no rules.
bool refused_fd(FileCall call, int fd) { return active() && refused(call, fd_path(fd)); }

// A write of `count` bytes to `fd`: -1 refused (errno set), else the bytes it may write.
long long write_room(int fd, std::size_t count) {
  // With no rules the full count comes back, so the write wrappers can pass the result on without
  // a case of their own.
  if (!active()) return static_cast<long long>(count);
  std::optional<Verdict> v = judge(FileCall::Write, fd_path(fd), {}, count);
  if (!v || goes_on(*v)) return static_cast<long long>(count);
  if (v->error) {
    errno = v->error;
    return -1;
  }
  if (*v->cut == 0 && count > 0) {
    errno = ENOSPC;
    return -1;
  }
  // A shortened length, not an error: the caller's write returns fewer bytes than asked, and the
  // failure comes with a later write.
  return static_cast<long long>(*v->cut);
}

// The mode is read only when the flags say the caller passed one, since va_arg on a missing
// argument is undefined. Otherwise 0 is handed on, which the real call ignores.
mode_t mode_argument(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

// Names must match exactly, in lower case; anything else gives nullopt, and the environment's rule
// is then reported and left out.
std::optional<FileCall> call_named(std::string_view name) {
  constexpr std::pair<std::string_view, FileCall> kNames[] = {
      {"open", FileCall::Open},     {"read", FileCall::Read},         {"write", FileCall::Write},
      {"sync", FileCall::Sync},     {"truncate", FileCall::Truncate}, {"rename", FileCall::Rename},
      {"link", FileCall::Link},     {"unlink", FileCall::Unlink},     {"mkdir", FileCall::Mkdir}};
  for (const auto& [text, call] : kNames) {
    if (text == name) return call;
  }
  return std::nullopt;
}

// Keeps empty pieces, so fields hold their positions: "open,,5" gives "open", "" and "5", a rule
// for every path. An empty text gives one empty piece, so a trailing ';' in the rules is reported
// as a rule not understood.
std::vector<std::string> split(std::string_view text, char at) {
  std::vector<std::string> out;
  for (std::size_t from = 0;;) {
    const std::size_t to = text.find(at, from);
    out.emplace_back(text.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
    if (to == std::string_view::npos) return out;
    from = to + 1;
  }
}

// The environment's rules (see file_faults.hpp), read as the module loads; a rule it cannot read
// is said on standard error and left out.
__attribute__((constructor)) void rules_of_the_environment() {
  // Removes the whole variable, including other modules named in it. When the code is linked into
  // a test instead, the module's name is not there and the variable stays.
  if (const char* preload = std::getenv("LD_PRELOAD"); preload && std::strstr(preload, "morvat-file-faults")) {
    ::unsetenv("LD_PRELOAD");
  }
  const char* text = std::getenv("MORVAT_FILE_FAULTS");
  if (text == nullptr || *text == '\0') return;
  const char* armed = std::getenv("MORVAT_FILE_FAULTS_WHILE");
  // This may run before the C++ globals of other objects are built. It relies only on globals of
  // this file that need no run-time construction.
  std::lock_guard lock(g_mutex);
  for (const std::string& rule_text : split(text, ';')) {
    const std::vector<std::string> field = split(rule_text, ',');
    const std::optional<FileCall> call = field.empty() ? std::nullopt : call_named(field[0]);
    if (field.size() < 3 || !call) {
      std::fprintf(stderr, "[file-faults] rule not understood: %s\n", rule_text.c_str());
      continue;
    }
    // For example "open,prompts,24,2,1" lets two opens of a matching path through, fails the third
    // with errno 24 and then leaves the rest alone. The text has no field for `bytes_first`, so
    // these rules have no byte budget.
    Rule rule;
    rule.id = g_next_id++;
    rule.fault.call = *call;
    rule.fault.path_part = field[1];
    if (field[2] == "end") {
      rule.fault.end_process = true;
    } else if (field[2].starts_with("hold:")) {
      // Drops the five characters of "hold:" and keeps the file's path.
      rule.fault.hold_while = field[2].substr(5);
    } else {
      rule.fault.error = std::atoi(field[2].c_str());
    }
    if (field.size() > 3) rule.fault.skip = std::atoi(field[3].c_str());
    if (field.size() > 4) rule.fault.times = std::atoi(field[4].c_str());
    if (armed != nullptr) rule.armed_while = armed;
    rules().push_back(std::move(rule));
    // Raised once per rule after it is in the list, to keep g_rules equal to the list's size. No
    // FailingFileCalls owns these rules, so they stay until the process ends.
    g_rules.fetch_add(1, std::memory_order_release);
  }
}

}  // namespace

extern "C" {

// The pattern of the path wrappers: find the real function, ask the rules only if there are any,
// then either return the call's own failure value with errno set or pass the arguments on
// unchanged.
int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  static const auto real = next<int (*)(const char*, int, ...)>("open");
  if (active() && refused(FileCall::Open, str(path))) return -1;
  return real(path, flags, mode);
}

// The 64-bit names are separate symbols, so each needs its own wrapper and its own lookup; a
// caller built for large files would otherwise bypass the rules.
int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  static const auto real = next<int (*)(const char*, int, ...)>("open64");
  if (active() && refused(FileCall::Open, str(path))) return -1;
  return real(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
  if (active() && refused(FileCall::Open, at_path(dirfd, path))) return -1;
  return real(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  static const auto real = next<int (*)(int, const char*, int, ...)>("openat64");
  if (active() && refused(FileCall::Open, at_path(dirfd, path))) return -1;
  return real(dirfd, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
  static const auto real = next<int (*)(const char*, mode_t)>("creat");
  if (active() && refused(FileCall::Open, str(path))) return -1;
  return real(path, mode);
}

// A refused stream open returns null rather than -1, with errno set as for open.
FILE* fopen(const char* path, const char* mode) {
  static const auto real = next<FILE* (*)(const char*, const char*)>("fopen");
  if (active() && refused(FileCall::Open, str(path))) return nullptr;
  return real(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  static const auto real = next<FILE* (*)(const char*, const char*)>("fopen64");
  if (active() && refused(FileCall::Open, str(path))) return nullptr;
  return real(path, mode);
}

ssize_t read(int fd, void* buf, size_t count) {
  static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
  if (refused_fd(FileCall::Read, fd)) return -1;
  return real(fd, buf, count);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  if (refused_fd(FileCall::Read, fd)) return -1;
  return real(fd, buf, count, offset);
}

ssize_t pread64(int fd, void* buf, size_t count, off64_t offset) {
  static const auto real = next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
  if (refused_fd(FileCall::Read, fd)) return -1;
  return real(fd, buf, count, offset);
}

// The stream writes of libraries (libzip writes its archives with fwrite): judged on the stream's
// descriptor like write().
size_t fwrite(const void* buf, size_t size, size_t count, FILE* stream) {
  static const auto real = next<size_t (*)(const void*, size_t, size_t, FILE*)>("fwrite");
  // An empty write is passed straight on; beyond this point `size` is a divisor and must not be 0.
  if (!active() || size == 0 || count == 0) return real(buf, size, count, stream);
  const long long room = write_room(::fileno(stream), size * count);
  if (room < 0) return 0;  // errno set
  // fwrite counts in items, so the room is rounded down to whole ones. With size 8, count 10 and
  // 20 bytes of room, 2 items (16 bytes) are written and 2 is returned.
  const std::size_t items = static_cast<std::size_t>(room) / size;
  const std::size_t done = real(buf, size, items, stream);
  // A short item count tells the caller that the write failed, so errno is set here as well,
  // unless the real fwrite itself fell short and set its own.
  if (items < count && done == items) errno = ENOSPC;
  return done;
}

ssize_t write(int fd, const void* buf, size_t count) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  const long long room = write_room(fd, count);
  if (room < 0) return -1;
  return real(fd, buf, static_cast<size_t>(room));
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  const long long room = write_room(fd, count);
  if (room < 0) return -1;
  return real(fd, buf, static_cast<size_t>(room), offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  const long long room = write_room(fd, count);
  if (room < 0) return -1;
  return real(fd, buf, static_cast<size_t>(room), offset);
}

// Judged as a write to the target only; Read rules are not asked about `in_fd`. The noexcept, here
// and below, repeats that of the C library's declaration, which a redeclaration has to match.
ssize_t sendfile(int out_fd, int in_fd, off_t* offset, size_t count) noexcept {
  static const auto real = next<ssize_t (*)(int, int, off_t*, size_t)>("sendfile");
  const long long room = write_room(out_fd, count);
  if (room < 0) return -1;
  return real(out_fd, in_fd, offset, static_cast<size_t>(room));
}

ssize_t sendfile64(int out_fd, int in_fd, off64_t* offset, size_t count) noexcept {
  static const auto real = next<ssize_t (*)(int, int, off64_t*, size_t)>("sendfile64");
  const long long room = write_room(out_fd, count);
  if (room < 0) return -1;
  return real(out_fd, in_fd, offset, static_cast<size_t>(room));
}

// Only the length is changed when the budget cuts the copy; the offsets go to the real call, which
// advances them by what it copied.
ssize_t copy_file_range(int in_fd, off64_t* in_off, int out_fd, off64_t* out_off, size_t count,
                        unsigned int flags) {
  static const auto real = next<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned int)>("copy_file_range");
  const long long room = write_room(out_fd, count);
  if (room < 0) return -1;
  return real(in_fd, in_off, out_fd, out_off, static_cast<size_t>(room), flags);
}

int fsync(int fd) {
  static const auto real = next<int (*)(int)>("fsync");
  if (refused_fd(FileCall::Sync, fd)) return -1;
  return real(fd);
}

int fdatasync(int fd) {
  static const auto real = next<int (*)(int)>("fdatasync");
  if (refused_fd(FileCall::Sync, fd)) return -1;
  return real(fd);
}

int ftruncate(int fd, off_t length) noexcept {
  static const auto real = next<int (*)(int, off_t)>("ftruncate");
  if (refused_fd(FileCall::Truncate, fd)) return -1;
  return real(fd, length);
}

int ftruncate64(int fd, off64_t length) noexcept {
  static const auto real = next<int (*)(int, off64_t)>("ftruncate64");
  if (refused_fd(FileCall::Truncate, fd)) return -1;
  return real(fd, length);
}

// Both paths go to judge(), so a rule for "/assets/" catches a move into that directory as well as
// one out of it.
int rename(const char* from, const char* to) noexcept {
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  if (active() && refused(FileCall::Rename, str(from), str(to))) return -1;
  return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  if (active() && refused(FileCall::Rename, at_path(from_dir, from), at_path(to_dir, to))) return -1;
  return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) noexcept {
  static const auto real = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  if (active() && refused(FileCall::Rename, at_path(from_dir, from), at_path(to_dir, to))) return -1;
  return real(from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) noexcept {
  static const auto real = next<int (*)(const char*, const char*)>("link");
  if (active() && refused(FileCall::Link, str(from), str(to))) return -1;
  return real(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) noexcept {
  static const auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
  if (active() && refused(FileCall::Link, at_path(from_dir, from), at_path(to_dir, to))) return -1;
  return real(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) noexcept {
  static const auto real = next<int (*)(const char*)>("unlink");
  if (active() && refused(FileCall::Unlink, str(path))) return -1;
  return real(path);
}

// Judged as Unlink whatever the flags, so removing a directory through AT_REMOVEDIR is covered
// like rmdir.
int unlinkat(int dirfd, const char* path, int flags) noexcept {
  static const auto real = next<int (*)(int, const char*, int)>("unlinkat");
  if (active() && refused(FileCall::Unlink, at_path(dirfd, path))) return -1;
  return real(dirfd, path, flags);
}

int rmdir(const char* path) noexcept {
  static const auto real = next<int (*)(const char*)>("rmdir");
  if (active() && refused(FileCall::Unlink, str(path))) return -1;
  return real(path);
}

int mkdir(const char* path, mode_t mode) noexcept {
  static const auto real = next<int (*)(const char*, mode_t)>("mkdir");
  if (active() && refused(FileCall::Mkdir, str(path))) return -1;
  return real(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) noexcept {
  static const auto real = next<int (*)(int, const char*, mode_t)>("mkdirat");
  if (active() && refused(FileCall::Mkdir, at_path(dirfd, path))) return -1;
  return real(dirfd, path, mode);
}

}  // extern "C"

namespace morvat::test {

FailingFileCalls::FailingFileCalls(FileFault fault) : FailingFileCalls(std::vector<FileFault>{std::move(fault)}) {}

// All rules are added under one lock, so another thread never sees only some of them. Their order
// in `faults` is the order in which judge() asks them.
FailingFileCalls::FailingFileCalls(std::vector<FileFault> faults) {
  std::lock_guard lock(g_mutex);
  for (FileFault& fault : faults) {
    Rule rule;
    rule.id = g_next_id++;
    rule.fault = std::move(fault);
    ids_.push_back(rule.id);
    rules().push_back(std::move(rule));
    g_rules.fetch_add(1, std::memory_order_release);
  }
}

// Removes by id, since other objects may have added or erased rules in the meantime. The break is
// needed because erase invalidates the iterator. When the last rule goes, g_rules is 0 and calls
// are on the fast path again.
FailingFileCalls::~FailingFileCalls() {
  std::lock_guard lock(g_mutex);
  std::vector<Rule>& list = rules();
  for (int id : ids_) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->id == id) {
        list.erase(it);
        g_rules.fetch_sub(1, std::memory_order_release);
        break;
      }
    }
  }
}

// Sums over this object's rules only, leaving out those of other objects and of the environment.
int FailingFileCalls::failed() const {
  std::lock_guard lock(g_mutex);
  int total = 0;
  for (const Rule& rule : rules()) {
    for (int id : ids_) {
      if (rule.id == id) total += rule.failed;
    }
  }
  return total;
}

}  // namespace morvat::test
