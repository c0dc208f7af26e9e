#include "temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace morvat::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "morvat-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const fs::path& rel, std::string_view data) const {
  fs::path full = path_ / rel;
  fs::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + full.string());
  return full;
}

std::string TempDir::read(const fs::path& rel) const {
  std::ifstream in(path_ / rel, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + (path_ / rel).string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::set<std::string> entries_below(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().lexically_relative(root).string());
  return out;
}

std::map<std::string, std::string> contents_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    std::string& held = out[p.lexically_relative(root).string()];
    std::error_code st;
    if (it->is_symlink(st)) {
      held = "-> " + fs::read_symlink(p, st).string();
    } else if (it->is_directory(st)) {
      held = "/";
    } else {
      std::ifstream in(p, std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      held = ss.str();
    }
  }
  return out;
}

std::string changes_between(const std::map<std::string, std::string>& before,
                            const std::map<std::string, std::string>& after) {
  std::string out;
  for (const auto& [name, held] : before) {
    const auto now = after.find(name);
    if (now == after.end()) {
      out += "- " + name + "\n";
    } else if (now->second != held) {
      out += "~ " + name + "\n";
    }
  }
  for (const auto& entry : after) {
    const std::string& name = entry.first;
    if (!before.contains(name)) out += "+ " + name + "\n";
  }
  return out;
}

}  // namespace morvat::test
