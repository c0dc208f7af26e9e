/*
 * Stands in for what the shell reaches outside itself: printed lines, message boxes and opened
 * addresses are recorded in memory, while the environment and the log point into a temporary
 * folder. TestShell owns the pieces and passes them to the shell through services(); a test then
 * reads back the recorded lines, the last icon or the exit code. Recorded text goes through Lines,
 * which locks, so several threads may record at once.
 */
#pragma once
// The world the shell sees, for tests: a launch log in a temporary folder, recorded console
// lines, message boxes and opened addresses, the fake window facility and waits in milliseconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fake_window_facility.hpp"
#include "platform/command_runner.hpp"
#include "platform/message_box.hpp"
#include "platform/opener.hpp"
#include "shell/shell_state.hpp"
#include "support/temp_dir.hpp"

namespace morvat::test {

class Lines {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  // Returns a copy made under the lock, so a caller can walk it while other threads go on adding.
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Reads through all() and takes no lock itself: mutex_ is not recursive, so holding it here
  // would deadlock. Lines "a" and "b" give "a\nb\n".
  std::string joined() const {
    std::string out;
    for (const std::string& l : all()) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A socket listening on address:port (0: any free port), SO_REUSEADDR as servers set it; closed
// with the object or by close().
class Listening {
 public:
  explicit Listening(const char* address = "127.0.0.1", std::uint16_t port = 0) {
    // SOCK_CLOEXEC keeps a program started meanwhile from inheriting the socket and holding the
    // port after close().
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    // With port 0 the system picks the port at bind, so the real one is read back from the socket.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listening() { close(); }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the socket closed, so the destructor cannot close a descriptor number that has since
    // been reused.
    fd_ = -1;
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class RecordingMessageBox final : public platform::MessageBox {
 public:
  bool show(std::string_view text, std::string_view, platform::MessageIcon icon) noexcept override {
    texts.add(text);
    last_icon = static_cast<int>(icon);
    return true;
  }
  Lines texts;
  std::atomic<int> last_icon{0};
};

class RecordingOpener final : public platform::Opener {
 public:
  void open_url(std::string_view url) override {
    // Throws before recording, so opened holds only the calls that succeeded.
    if (fail) throw platform::OpenError("no browser");
    opened.add(url);
  }
  void open_folder(const std::filesystem::path& folder) override {
    if (fail) throw platform::OpenError("no file manager");
    opened.add(folder.string());
  }
  bool fail = false;
  Lines opened;
};

inline shell::Timings fast_timings() {
  using std::chrono::milliseconds;
  shell::Timings t;
  t.port_probe = milliseconds(200);
  t.firewall_command = milliseconds(2000);
  t.readiness_limit = 20;
  t.readiness_request = milliseconds(500);
  t.readiness_pause = milliseconds(10);
  t.shutdown_join = milliseconds(2000);
  t.keep_alive_poll = milliseconds(5);
  t.reopen_poll = milliseconds(5);
  t.splash_delay = milliseconds(1);
  t.animation_wait = milliseconds(20);
  t.main_load_wait = milliseconds(20);
  return t;
}

struct TestShell {
  explicit TestShell(Environment::Variables vars = {})
      : env(with_defaults(std::move(vars), dir)), log({dir.path() / "log"}) {
    std::filesystem::create_directories(dir.path() / "log");
  }

  // The callbacks capture this, so the TestShell must outlive whatever keeps the returned
  // services.
  shell::ShellServices services() {
    return shell::ShellServices{.windows = windows,
                                .message_box = boxes,
                                .opener = opener,
                                .commands = commands,
                                .log = log,
                                .env = env,
                                .out = [this](std::string_view l) { out.add(l); },
                                .err = [this](std::string_view l) { err.add(l); },
                                .exit_now = [this](int code) { exit_code = code; },
                                .timings = fast_timings()};
  }

  // Gives an empty string, not an exception, when the log cannot be read.
  std::string log_text() const {
    std::string text;
    try {
      text = dir.read("log/morvat-ai-crash.log");
    } catch (...) {
    }
    return text;
  }

  static Environment with_defaults(Environment::Variables vars, const TempDir& d) {
    // try_emplace leaves a value the test passed itself in place.
    vars.try_emplace("HOME", (d.path() / "home").string());
    vars.try_emplace("LOCALAPPDATA", (d.path() / "localappdata").string());
    return Environment(std::move(vars));
  }

  // Must stay the first member: env and log are built from its path, and members are built in
  // declaration order.
  TempDir dir;
  Environment env;
  shell::LaunchLog log;
  FakeWindowFacility windows;
  RecordingMessageBox boxes;
  RecordingOpener opener;
  platform::ProcessCommandRunner commands;
  Lines out;
  Lines err;
  // Stays -1 until exit_now is called. That callback only stores the code and returns, so its
  // caller keeps running.
  std::atomic<int> exit_code{-1};
};

}  // namespace morvat::test
