/*
 * Takes the folder locks and the listening socket a start needs, or gives up what it took. take()
 * fills one StartClaim, folders first and port last, and abandons the locks when a step refuses
 * the start. The finished claim moves to its owner, which passes the socket on through
 * hand_over_listener(); the destructor closes a socket still held.
 */
#include "shell/start_claim.hpp"

#include <unistd.h>

#include <optional>
#include <system_error>
#include <utility>

#include "platform/net.hpp"

namespace morvat::shell {

namespace fs = std::filesystem;

std::string port_taken_message(std::uint16_t port) {
  return "端口 " + std::to_string(port) + " 已被其他程序占用。请关闭该程序后重新运行 run.bat。";
}

std::vector<fs::path> held_folders(const Locations& loc, const Environment& env) {
  // The order matters: take() treats index 0 as the folder it cannot do without.
  return {loc.data_dir, locations::app_data_dir(env)};
}

StartClaim StartClaim::take(const Locations& loc, const Environment& env, std::string_view address,
                            std::uint16_t port) {
  StartClaim claim;
  // What this start made goes again when it goes no further.
  const auto refuse = [&claim](const std::string& text) {
    for (platform::FolderLock& lock : claim.locks_) lock.abandon();
    return StartRefused(text);
  };
  const std::vector<fs::path> folders = held_folders(loc, env);
  for (std::size_t i = 0; i < folders.size(); ++i) {
    std::optional<platform::FolderLock> lock;
    try {
      lock = platform::FolderLock::take(folders[i], kLockFileName);
    } catch (const std::exception&) {
      if (i == 0) {
        for (platform::FolderLock& held : claim.locks_) held.abandon();
        throw;
      }
      continue;
    }
    // An empty result, unlike an exception, refuses the start for either folder.
    if (!lock) throw refuse(std::string(kAlreadyRunning));
    claim.locks_.push_back(std::move(*lock));
  }
  try {
    claim.listener_ = platform::listen_tcp(address, port);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::address_in_use) throw refuse(port_taken_message(port));
    throw refuse("无法监听端口 " + std::to_string(port) + "：" + e.code().message());
  }
  return claim;
}

// The source is left at -1, so its destructor does not close the socket this object now owns.
StartClaim::StartClaim(StartClaim&& other) noexcept
    : locks_(std::move(other.locks_)), listener_(std::exchange(other.listener_, -1)) {}

StartClaim::~StartClaim() {
  if (listener_ >= 0) ::close(listener_);
}

int StartClaim::hand_over_listener() { return std::exchange(listener_, -1); }

}  // namespace morvat::shell
