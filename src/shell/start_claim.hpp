#pragma once
// What a full start holds before it changes anything (recovers an update, sweeps, writes a store
// or a marker): its folders, locked for the life of the process, and its port, listening. A
// second start (a double click, an autostart beside a manual start) thus finds the running one
// before it touches a file of it, and one facing another program on the port ends as well.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.hpp"
#include "core/locations.hpp"
#include "platform/folder_lock.hpp"

namespace morvat::shell {

// The text of a start that another instance of the program stands in the way of.
inline constexpr std::string_view kAlreadyRunning =
    "程序已在运行。请使用已打开的程序，或关闭它后重新运行 run.bat。";

// "端口 <port> 已被其他程序占用。请关闭该程序后重新运行 run.bat。"
std::string port_taken_message(std::uint16_t port);

// The start cannot have its folders or its port; what() is the text to show. Nothing was
// changed: what the claim made (a lock file, a folder for it) is gone again.
struct StartRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The lock file's name in each held folder.
inline constexpr std::string_view kLockFileName = "instance.lock";

// The folders a start holds: the data folder (the stores, the update record and staging, the
// Jimeng downloads, the runtime marker) and the per-user application folder (the start sweeps
// its temporaries too; shared by every copy of the program of this user).
std::vector<std::filesystem::path> held_folders(const Locations& loc, const Environment& env);

class StartClaim {
 public:
  // Locks every folder of held_folders (the first is required: one that cannot be locked at all
  // ends the start with std::system_error; the others are skipped then, nothing can be written
  // there either), then listens on address:port as the server will (every interface, so a
  // program that listens on one address of this machine only is seen too). Throws StartRefused
  // with kAlreadyRunning when another process holds a folder, and with port_taken_message when
  // the port is taken (another text when it cannot be listened on for another reason).
  static StartClaim take(const Locations& loc, const Environment& env, std::string_view address,
                         std::uint16_t port);

  StartClaim(StartClaim&& other) noexcept;
  StartClaim& operator=(StartClaim&&) = delete;
  StartClaim(const StartClaim&) = delete;
  StartClaim& operator=(const StartClaim&) = delete;
  ~StartClaim();  // the folders stay locked until then; a listener not handed over is closed

  // The listening socket, for the server to take over (http::ServerConfig::listener); -1 once
  // handed over.
  int hand_over_listener();

 private:
  StartClaim() = default;
  std::vector<platform::FolderLock> locks_;
  int listener_ = -1;
};

}  // namespace morvat::shell
