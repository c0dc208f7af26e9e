/*
 * Answers whether a child process has ended by reading /proc, collects a pid that a helper leaves
 * in a file, and holds a polling thread still to imitate a paused process. The pause works through
 * a hook in the platform's process code, whose settings live at file level because the hook is a
 * plain function.
 */
#include "support/processes.hpp"

#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/process.hpp"
#include "support/eventually.hpp"

namespace morvat::test {

bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  // The name in parentheses may itself hold spaces or ')', so the state letter is found from the
  // last ')': in "42 (a) b) Z 1" it is two places on.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool process_gone_within(int pid, std::chrono::milliseconds limit) {
  return eventually([pid] { return process_gone(pid); }, limit);
}

int read_pid_file(const std::filesystem::path& file) {
  std::string text;
  const bool whole = eventually([&] {
    std::ifstream in(file, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The final newline shows the line is whole; without it, a half-written "123" could be read as
    // 12.
    return !text.empty() && text.back() == '\n';
  });
  return whole ? std::atoi(text.c_str()) : 0;
}

namespace {

std::filesystem::path paused_go;
std::chrono::milliseconds paused_limit{0};
std::atomic<bool> paused_once{false};

void hold_after_empty_poll(int pid) {
  // Only the first caller gets past the exchange; later polls run without a pause.
  if (paused_once.exchange(true)) return;
  const auto paused_at = std::chrono::steady_clock::now();
  std::ofstream{paused_go};
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);  // until it has ended, unreaped
  eventually([&] { return std::chrono::steady_clock::now() - paused_at > paused_limit; }, paused_limit + kPatience);
}

}  // namespace

PausedWatch::PausedWatch(std::filesystem::path go, std::chrono::milliseconds limit) {
  paused_go = std::move(go);
  paused_limit = limit;
  paused_once = false;
  // Set after the three values the hook reads.
  platform::detail::set_after_empty_poll(hold_after_empty_poll);
}

PausedWatch::~PausedWatch() { platform::detail::set_after_empty_poll(nullptr); }

}  // namespace morvat::test
