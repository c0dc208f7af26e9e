#pragma once
// File-system calls that fail on purpose, as they do on a full disk, at a descriptor limit or on a
// failing device. Linked into a test, this defines the C library's file calls in the executable, so
// every caller of the process goes through it (the program's own code, libstdc++'s filesystem
// functions, libraries); a call that matches no rule goes on to the real one.
//
//   test::FailingFileCalls no_open({.call = test::FileCall::Open, .path_part = "prompt_libraries",
//                                   .error = EMFILE});
//   test::FailingFileCalls full({.call = test::FileCall::Write, .path_part = "/assets/",
//                                .error = ENOSPC, .bytes_first = 100});   // 100 bytes, then ENOSPC
//
// A rule matches a call of its kind on a path that contains `path_part` (for calls on a
// descriptor: the path the descriptor was opened on, read from /proc/self/fd; for rename and link:
// either path). `skip` matching calls go through first; then up to `times` fail (negative: every
// one). Rules live as long as their FailingFileCalls; several may live at once.
//
// Streams (std::ofstream, FILE*) write through the C library's own internal calls, which no
// definition here can reach: only their open (fopen) and fwrite (as a Write) are seen.
//
// Instead of failing, a matching call may end the process there, as a kill at that step would
// (`end_process`: exit status kEndedAtFileCall, nothing of the process's own ends run), or wait
// while a file exists and then go on (`hold_while`), so a test holds the program at that step.
//
// The same source, built as the preload module morvat-file-faults.so, takes a whole program's
// rules from its environment, for black-box runs of the executable:
//   MORVAT_FILE_FAULTS=RULE;RULE...   RULE: call,path_part,action[,skip[,times]], where call is
//                                     open, read, write, sync, truncate, rename, link, unlink or
//                                     mkdir and action an errno number, "end" or "hold:FILE"
//   MORVAT_FILE_FAULTS_WHILE=FILE     the rules apply only while FILE exists
// The module takes itself out of LD_PRELOAD as it loads, so the programs that program starts run
// unaffected.
#include <cerrno>
#include <string>
#include <vector>

namespace morvat::test {

enum class FileCall {
  Open,    // open, openat, creat, fopen (and their 64-bit names)
  Read,    // read, pread
  Write,   // write, pwrite, fwrite, and the copies sendfile and copy_file_range (by their target)
  Sync,    // fsync, fdatasync
  Truncate,  // ftruncate
  Rename,  // rename, renameat, renameat2
  Link,    // link, linkat
  Unlink,  // unlink, unlinkat (rmdir too)
  Mkdir,   // mkdir, mkdirat
};

struct FileFault {
  FileCall call = FileCall::Open;
  std::string path_part;  // empty: every path
  int error = EIO;
  int skip = 0;           // matching calls let through before the first failure
  int times = -1;         // failures before the rule is spent; negative: no end
  // Write only: bytes written in all before writes fail (a disk that fills); a write that crosses
  // the line is cut short there, as on a full disk.
  long long bytes_first = 0;
  bool end_process = false;     // the call ends the process instead (see above)
  std::string hold_while = {};  // the call waits while this file exists, then goes on
};

inline constexpr int kEndedAtFileCall = 86;

class FailingFileCalls {
 public:
  explicit FailingFileCalls(FileFault fault);
  explicit FailingFileCalls(std::vector<FileFault> faults);
  ~FailingFileCalls();
  FailingFileCalls(const FailingFileCalls&) = delete;
  FailingFileCalls& operator=(const FailingFileCalls&) = delete;

  // Calls these rules made fail so far.
  int failed() const;

 private:
  std::vector<int> ids_;
};

}  // namespace morvat::test
