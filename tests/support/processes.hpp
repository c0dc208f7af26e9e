#pragma once
// Watching processes a test started through the code under test (helpers, grandchildren), with the
// patience of test::eventually.
#include <chrono>
#include <filesystem>

namespace morvat::test {

// True when the process is gone or only a zombie.
bool process_gone(int pid);
// Waits for that, at most `limit`.
bool process_gone_within(int pid, std::chrono::milliseconds limit = std::chrono::seconds(30));
// The pid a helper wrote to `file` as one line (waits up to 30 s for the line); 0 when none came.
int read_pid_file(const std::filesystem::path& file);

}  // namespace morvat::test
