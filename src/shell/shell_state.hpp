#pragma once
// What the parts of the desktop shell share while the process runs: the fixed values, the
// record of the server thread, the start addresses, the two windows and the five flags through
// which the window handlers, the splash hand-over, the re-open watcher and the launcher tell
// each other what has happened. The launcher owns one ShellState and passes it explicitly.
//
// ShellServices is what the shell needs of the world outside it (windows, message boxes, the
// desktop opener, commands, the launch log, the console, durations); production wires the real
// ones and tests hand in fakes, so every wait runs in milliseconds there.
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/env.hpp"
#include "http/outside_calls.hpp"
#include "diagnostics/console.hpp"
#include "platform/command_runner.hpp"
#include "platform/message_box.hpp"
#include "platform/opener.hpp"
#include "platform/window_facility.hpp"
#include "shell/event.hpp"
#include "shell/stop_request.hpp"
#include "shell/launch_log.hpp"

namespace morvat::http {
class Server;
}

namespace morvat::shell {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The product title: every window's title, the message boxes' caption, the firewall rule.
inline constexpr std::string_view PRODUCT_TITLE = "MorvatAIvivive";
// The program's identity towards the desktop (task-bar grouping, window class).
inline constexpr std::string_view APP_USER_MODEL_ID = "WUZD.MorvatAI.ZizazavovEvizaver";
// The one port of the full launch mode.
inline constexpr std::uint16_t SERVER_PORT = 3000;

// Every wait of the shell. The defaults are the program's; tests shorten them.
struct Timings {
  milliseconds port_probe{350};
  milliseconds firewall_command{10000};
  int readiness_limit = 40;                 // up to twice as many tries
  milliseconds readiness_request{2000};
  milliseconds readiness_pause{500};
  milliseconds shutdown_join{8000};
  milliseconds keep_alive_poll{1000};       // keep-alive phase and failure wait
  milliseconds reopen_poll{250};            // the re-open watcher
  milliseconds splash_delay{2500};          // before the hand-over looks at anything
  milliseconds animation_wait{8000};
  milliseconds main_load_wait{5000};
};

struct ShellServices {
  platform::WindowFacility& windows;
  platform::MessageBox& message_box;
  platform::Opener& opener;
  platform::CommandRunner& commands;
  LaunchLog& log;
  const Environment& env;
  diagnostics::LineSink out;  // standard output, one line per call
  diagnostics::LineSink err;  // standard error
  // Ends the process at once with `code` (console flushed, nothing else cleaned up).
  std::function<void(int code)> exit_now;
  // The process is asked to end from outside (a stop signal: SIGTERM, SIGINT, SIGHUP, SIGQUIT):
  // the full mode then ends as after the user's close (server stopped, runtime marker removed)
  // and returns 0. None: not watched.
  StopRequest* stop = nullptr;
  Timings timings = {};
  // Ends what the program runs besides serving (waits, jobs, child programs; bounded), before
  // the server stops at the end. Empty: nothing but the server to stop.
  std::function<void()> end_work = {};
  // The stop's last step, once the server has stopped: the work that was cut ends and the stores
  // take their last steps (a running save finishes, a waiting one is written, a held one goes
  // back; bounded). Empty: nothing to finish.
  std::function<void()> finish_stores = {};
  // How the shell starts its threads (the server thread, the re-open watcher); empty:
  // std::thread. Tests make it fail.
  http::ThreadStart start_thread = {};
};

// Shows a message box with the product title; where none can be shown the text goes to
// standard error and the launch log instead. Blocks until dismissed; never throws.
void msgbox(const ShellServices& services, std::string_view text,
            platform::MessageIcon icon = platform::MessageIcon::Information,
            std::string_view title = PRODUCT_TITLE);

// "kind: message" of an exception, the kind's name demangled (the launch log's failure detail).
std::string describe_exception(const std::exception& e);

// A named helper thread that the process does not wait for at its end (it ends with _exit):
// the server thread and the re-open watcher. Others may wait for it with a time-out.
class DaemonThread {
 public:
  DaemonThread() = default;
  ~DaemonThread();
  DaemonThread(const DaemonThread&) = delete;
  DaemonThread& operator=(const DaemonThread&) = delete;

  // Starts `body` on a new thread with the given name (cut to the 15 characters Linux keeps),
  // through `start` (std::thread when empty). Throws http::ThreadStartError, naming the thread,
  // when none can be started; the object then reads as never started.
  void start(std::string name, std::function<void()> body, const http::ThreadStart& start = {});
  bool alive() const;
  bool is_current() const;
  // True when the thread has ended within `timeout`.
  bool wait_for(milliseconds timeout) const;

 private:
  std::thread thread_;
  std::thread::id id_;
  mutable std::mutex mutex_;
  mutable std::condition_variable ended_cv_;
  bool started_ = false;
  bool ended_ = false;
};

struct ServerState {
  // Orders the server's start against the one-time shutdown: a server that begins to serve is
  // published under it, so the shutdown either stops that server or keeps it from starting. The
  // shutdown waits for a start in progress (its start-up hook) only within its bound.
  std::timed_mutex start_mutex;
  // The running server; null before the server thread has made it serve and again after.
  std::atomic<http::Server*> server{nullptr};
  // Set before the thread starts; null until then.
  std::shared_ptr<DaemonThread> thread;
  // Set once by the shutdown (under start_mutex, unless the start kept it past its bound).
  std::atomic<bool> shutdown_started{false};
};

struct ShellState {
  fs::path exe_dir;
  std::uint16_t server_port = SERVER_PORT;
  fs::path runtime_marker_path;       // <data>/runtime-state.json
  fs::path ui_reopen_request_path;    // <data>/runtime-ui-reopen.request
  ServerState server_state;
  std::string splash_url;
  std::string main_url;

  Event user_requested_exit;   // the user asked to close the main window
  Event main_loaded;           // the main page has loaded
  Event main_window_shown;     // the splash hand-over has shown the main window
  Event main_window_closed;    // the main window closed at the user's request or after loading
  Event animation_finished;    // the splash page's video ended or failed

  // The current main window and the splash window (null when none). The main window is
  // replaced on each re-creation while the watcher thread may read it.
  std::shared_ptr<platform::Window> main_window() const;
  void set_main_window(std::shared_ptr<platform::Window> window);
  std::shared_ptr<platform::Window> splash_window() const;
  void set_splash_window(std::shared_ptr<platform::Window> window);

  // True while the server thread exists and has not ended.
  bool backend_alive() const;

 private:
  mutable std::mutex windows_mutex_;
  std::shared_ptr<platform::Window> main_window_;
  std::shared_ptr<platform::Window> splash_window_;
};

// "http://127.0.0.1:<port>" + path + "?fresh=1&t=" + whole seconds since the epoch, now.
std::string fresh_url(std::uint16_t port, std::string_view path);

}  // namespace morvat::shell
