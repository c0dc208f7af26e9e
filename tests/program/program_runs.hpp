#pragma once
// The program itself, started as a user starts it (headless, a fresh program folder), each run in
// a network namespace of its own, so the fixed port is its own too.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace morvat::test {

// How long a run may take to decide (serve or end) on a busy machine with the sanitizers: a
// bound on a hang, not a measurement. A stuck start used to take over three minutes.
inline constexpr std::chrono::seconds kDecide{60};
// SIGTERM to exit: the program's own stop bound (about 5 s, plus the server thread's join).
inline constexpr std::chrono::seconds kStop{30};

struct Launch {
  int pid = 0;
  std::optional<int> status;  // waitpid status once ended

  bool ended();
};

bool private_network_available();

// A program folder as a user's copy has it: the start page, nothing else.
class ProgramFolder {
 public:
  ProgramFolder();
  std::filesystem::path program() const { return dir_ / "program"; }
  std::filesystem::path marker() const { return program() / "data" / "runtime-state.json"; }
  std::filesystem::path output() const { return dir_ / "output.txt"; }
  std::string output_text() const;
  std::filesystem::path home() const { return dir_ / "home"; }

 private:
  TempDir dir_;
};

// A network namespace that several runs share (a second start beside a running one), kept by a
// holder process of its own: lo up, with kLanAddress on it besides 127.0.0.1.
class SharedNetwork {
 public:
  static constexpr const char* kLanAddress = "10.9.8.7";
  SharedNetwork();   // waits until the namespace is set up (ready() tells)
  ~SharedNetwork();  // ends the holder
  SharedNetwork(const SharedNetwork&) = delete;
  SharedNetwork& operator=(const SharedNetwork&) = delete;
  bool ready() const { return ready_; }
  int holder() const { return holder_; }
  // A socket(2) of `type` made inside the namespace: a client of its runs, or another program's
  // listener there. -1 when it cannot be made.
  int socket(int type = SOCK_STREAM) const;

 private:
  TempDir dir_;
  int holder_ = 0;
  bool ready_ = false;
};

struct StartOptions {
  std::vector<std::string> env;         // added to the run's environment
  std::optional<rlimit> open_files;     // RLIMIT_NOFILE the program starts with
  // The allocation-failure module (support/allocation_failures.hpp) is preloaded too; it fails
  // nothing unless the environment arms it.
  bool allocation_failures = false;
  // The file-fault module (support/file_faults.hpp) is preloaded too; it does nothing unless the
  // environment gives it rules.
  bool file_faults = false;
};

// Where a run goes: its network namespace (none: one of its own) and its output file (empty:
// the folder's).
struct RunPlace {
  const SharedNetwork* network = nullptr;
  std::filesystem::path output;
};

// Starts the program in a network namespace of its own, or in `place.network` (the pid stays
// the program's: unshare or nsenter, sh and env each replace themselves), its output into the
// place's output file. The preload module that fails thread starts is loaded (it fails none
// unless the environment asks).
Launch start_program(const ProgramFolder& folder, const StartOptions& options = {}, const RunPlace& place = {});

// "exit N", "signal N", "still running".
std::string describe(const Launch& run);

// Waits for the run to serve (its runtime marker written) or to end.
bool decided(Launch& run, const ProgramFolder& folder);

// The text of an output file.
std::string text_of(const std::filesystem::path& file);

// Serving, as its runtime marker says (the marker names this run: a killed run leaves its own).
bool serving(Launch& run, const ProgramFolder& folder);

// Moves the calling thread into the network of process `pid`, where the program's port is.
bool join_network_of(int pid);

// SIGTERM, then waits for the end (within kStop); true when it ended so.
bool stop_run(Launch& run);

// Ends a run left behind by a failed expectation.
void kill_run(Launch& run);

// A socket(2) of `type` (AF_INET) made inside the network namespace of process `member` by a
// helper process that joins it; it stays that namespace's wherever it is used. -1 when it could
// not be made.
int socket_in_namespace(pid_t member, int type = SOCK_STREAM);

// A TCP socket on 127.0.0.1 inside the run's network namespace: connected to `port`, or
// (`listening`) bound to it (0: any free port) and listening. -1 when it could not be made.
int socket_in_run(const Launch& run, std::uint16_t port, bool listening = false);

}  // namespace morvat::test
