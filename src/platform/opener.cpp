/*
 * Checks a web address, folder or file, then has a desktop helper program show it and waits for
 * that program's exit status. Addresses and folders share one private step that picks the helper,
 * while selecting a file goes over the session bus instead. Refused input, a missing helper, a
 * CommandError from the runner and a nonzero status all surface as OpenError.
 */
#include "platform/opener.hpp"

#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace morvat::platform {

namespace {

bool is_web_address(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

}  // namespace

// The runner is kept by reference and must outlive this object.
SystemOpener::SystemOpener(CommandRunner& commands, std::string path_list,
                           std::chrono::milliseconds timeout)
    : commands_(commands), path_list_(std::move(path_list)), timeout_(timeout) {}

void SystemOpener::open_url(std::string_view url) {
  // Only web addresses: anything else could name a local program or an option of the opener.
  if (!is_web_address(url)) throw OpenError("not a web address: " + std::string(url));
  open(std::string(url));
}

void SystemOpener::open_folder(const std::filesystem::path& folder) {
  // An absolute path starts with '/', so the helper cannot take it for an option.
  if (!folder.is_absolute()) throw OpenError("not an absolute folder: " + folder.string());
  std::error_code ec;
  // With the error_code overload, a folder that cannot be examined gives false and ends in the
  // same OpenError.
  if (!std::filesystem::is_directory(folder, ec)) {
    throw OpenError("no such folder: " + folder.string());
  }
  open(folder.string());
}

void Opener::reveal(const std::filesystem::path& file) {
  throw OpenError("cannot show a file selected here: " + file.string());
}

void SystemOpener::reveal(const std::filesystem::path& file) {
  if (!file.is_absolute()) throw OpenError("not an absolute path: " + file.string());
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) throw OpenError("no such file: " + file.string());
  auto gdbus = find_executable("gdbus", path_list_);
  if (!gdbus) throw OpenError("no session bus tool found (gdbus)");
  // The path goes in as a file URI with every byte outside the unreserved set escaped, so the
  // array text holds no quote of its own.
  std::string uri = "file://";
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The unsigned type keeps bytes from 0x80 up positive, as isalnum and the kHex index below need.
  for (unsigned char c : file.string()) {
    if (std::isalnum(c) != 0 && c < 0x80) {
      uri.push_back(static_cast<char>(c));
    } else if (c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri.push_back(static_cast<char>(c));
    } else {
      // High four bits, then low four: a space (0x20) becomes %20, and a '%' in the name becomes
      // %25.
      uri += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  const std::vector<std::string> argv = {gdbus->string(), "call", "--session",
                                         "--dest", "org.freedesktop.FileManager1",
                                         "--object-path", "/org/freedesktop/FileManager1",
                                         "--method", "org.freedesktop.FileManager1.ShowItems",
                                         "['" + uri + "']", ""};
  int code = 0;
  try {
    code = commands_.run(argv, timeout_);
  } catch (const CommandError& e) {
    throw OpenError(e.what());
  }
  if (code != 0) throw OpenError("the file manager did not answer (gdbus status " + std::to_string(code) + ")");
}

void SystemOpener::open(const std::string& target) {
  std::vector<std::string> argv;
  // A gio anywhere in the search path wins over an xdg-open in an earlier entry.
  if (auto gio = find_executable("gio", path_list_)) {
    argv = {gio->string(), "open", target};
  } else if (auto xdg = find_executable("xdg-open", path_list_)) {
    argv = {xdg->string(), target};
  } else {
    throw OpenError("no desktop opener found (gio or xdg-open)");
  }
  int code = 0;
  try {
    code = commands_.run(argv, timeout_);
  } catch (const CommandError& e) {
    throw OpenError(e.what());
  }
  if (code != 0) {
    // The helper by its name: its path on this machine is no part of a reply.
    throw OpenError(std::filesystem::path(argv.front()).filename().string() + " exited with status " + std::to_string(code));
  }
}

}  // namespace morvat::platform
