#pragma once
// Runs a short system command whose output nobody reads: an argument vector (never a shell
// string), output captured and thrown away, a time-out after which the whole process group is
// killed; what a command that ended by itself started (a browser) stays. The shell's firewall
// step and the URL opener use it; tests hand in a fake.
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvat::platform {

// The command could not be started, or it ran past its time-out and was killed.
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs argv[0] with the other elements as its arguments and returns its exit code (a command
  // ended by a signal gives 128 + the signal number, as a shell reports it). Throws
  // CommandError when it cannot be started or outlives `timeout`, and ResourceShortage
  // (platform/process.hpp) when no process or descriptor could be had for it.
  virtual int run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) = 0;
};

// Runs commands as child processes of this one (platform/process.hpp).
class ProcessCommandRunner final : public CommandRunner {
 public:
  int run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) override;
};

}  // namespace morvat::platform
