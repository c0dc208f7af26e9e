#include "platform/command_runner.hpp"

#include <filesystem>
#include <string>

#include "core/numbers.hpp"
#include "platform/process.hpp"

namespace morvat::platform {

int ProcessCommandRunner::run(const std::vector<std::string>& argv,
                              std::chrono::milliseconds timeout) {
  if (argv.empty()) throw CommandError("no command given");
  ProcessOptions options;
  options.argv = argv;
  options.timeout = timeout;
  // Nothing reads the output; keep only a little in case a caller ever wants a hint.
  options.max_output_bytes = 4096;
  // These commands hand work to the desktop (the opener starts the user's browser or file
  // manager), which must not end when the command has.
  options.leaves_programs = true;
  ProcessResult result;
  try {
    result = run_process(options);
  } catch (const ResourceShortage&) {
    throw;
  } catch (const ProcessError& e) {
    throw CommandError(e.what());
  }
  if (result.end() == RunEnd::TimedOut) {
    // The command by its name: its path on this machine is no part of a reply.
    throw CommandError("Command '" + std::filesystem::path(argv.front()).filename().string() + "' timed out after " +
                       num::float_repr(static_cast<double>(timeout.count()) / 1000.0) +
                       " seconds");
  }
  if (result.term_signal != 0) return 128 + result.term_signal;  // ran, and was ended by a signal
  return result.exit_code;
}

}  // namespace morvat::platform
