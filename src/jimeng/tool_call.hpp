#pragma once
// What one Jimeng generation or re-query needs of the running program, and the guard that owns the
// temporary reference files of one call. Every call blocks its thread (tool runs, downloads, file
// copies): callers run it on the outside-call executor or a worker, never on an I/O thread.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "diagnostics/console.hpp"

namespace morvat {
class Config;
}
namespace morvat::http {
class Client;
}

namespace morvat::jimeng {

// Runs the tool with a sub-command and its flags and answers its parsed reply; failures are
// Error (400 tool missing, 502 failed run, 504 time-out).
using ToolRun = std::function<Json(const std::vector<std::string>& args, std::chrono::seconds timeout)>;

struct JimengCall {
  const Config& config;  // data locations, JIMENG_* settings (read at each use)
  http::Client& client;  // reference and result downloads
  ToolRun run;
  diagnostics::LineSink console = diagnostics::stdout_lines();
  const std::atomic<bool>* cancel = nullptr;  // set when the program stops: downloads end
  int server_port = 0;                        // downloads never reach this server itself
  // file:// references and plain paths name files of this computer: only the computer's own
  // user (a loopback peer) may hand them over.
  bool peer_is_loopback = false;
  std::filesystem::path temp_dir = {};  // where reference files go; empty: the system's
};

// What the App supplies to every Jimeng call; `call` binds it to one request's trust and cancel
// flag.
struct JimengServices {
  const Config& config;
  http::Client& client;
  // The tool runner; `cancel` set ends the run (the tool's process group is killed).
  std::function<Json(const std::vector<std::string>& args, std::chrono::seconds timeout,
                     const std::atomic<bool>* cancel)>
      run;
  std::function<int()> server_port;
  std::filesystem::path temp_dir = {};
  diagnostics::LineSink console = diagnostics::stdout_lines();

  JimengCall call(bool peer_is_loopback, const std::atomic<bool>* cancel) const;
};

// The temporary files of one call, removed (in order, failures ignored) when it ends, however
// it ends. A file joins the list as soon as it exists, before anything is written to it.
class TempFiles {
 public:
  TempFiles() = default;
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;
  ~TempFiles();

  void add(std::filesystem::path path) { paths_.push_back(std::move(path)); }
  const std::vector<std::filesystem::path>& paths() const { return paths_; }

 private:
  std::vector<std::filesystem::path> paths_;
};

}  // namespace morvat::jimeng
