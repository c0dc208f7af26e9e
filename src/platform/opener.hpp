#pragma once
// Hands an address or a folder to the desktop: the default browser for a web address, the file
// manager for a folder. On Linux this is `gio open` (else `xdg-open`), started from an argument
// vector and never through a shell.
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/command_runner.hpp"

namespace morvat::platform {

// The desktop could not be asked (no opener program, it failed or it hung).
struct OpenError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens an http or https address in the default browser. Throws OpenError.
  virtual void open_url(std::string_view url) = 0;
  // Shows an existing folder (absolute path) in the file manager. Throws OpenError.
  virtual void open_folder(const std::filesystem::path& folder) = 0;
  // Shows an existing file (absolute path) selected in the file manager. Throws OpenError; this
  // default cannot, so callers fall back to open_folder of its folder.
  virtual void reveal(const std::filesystem::path& file);
};

class SystemOpener final : public Opener {
 public:
  // `path_list` is the ":"-separated search path for the opener programs.
  SystemOpener(CommandRunner& commands, std::string path_list,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

  void open_url(std::string_view url) override;
  void open_folder(const std::filesystem::path& folder) override;
  // The file manager's ShowItems on the session bus (gdbus).
  void reveal(const std::filesystem::path& file) override;

 private:
  void open(const std::string& target);

  CommandRunner& commands_;
  std::string path_list_;
  std::chrono::milliseconds timeout_;
};

}  // namespace morvat::platform
