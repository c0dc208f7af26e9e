/*
 * Gives tests a scratch folder on the real file system and ways to compare a tree before and after
 * an action. The folder lives as long as its TempDir, and write and read join their paths to it.
 * The two tick functions work on one file's modification time, begin_tick first, since
 * rewrite_in_tick puts back whatever time it finds. The listings feed changes_between; a walk that
 * meets an error ends early instead of throwing.
 */
#include "temp_dir.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace morvat::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "morvat-test-XXXXXX").string();
  // mkdtemp replaces the X's in the string's own buffer, so the pattern must be writable and holds
  // the folder's real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the process.
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const fs::path& rel, std::string_view data) const {
  // `rel` must be relative: operator/ drops path_ when its right side is absolute.
  fs::path full = path_ / rel;
  fs::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffer, so the check below also sees a write that fails only then.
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

namespace {

void set_time(const fs::path& file, const struct ::timespec& when) {
  const struct ::timespec times[2] = {when, when};
  if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0)
    throw std::system_error(errno, std::generic_category(), "utimensat " + file.string());
}

}  // namespace

void begin_tick(const fs::path& file) {
  struct ::timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  now.tv_sec += 60;
  set_time(file, now);
}

void rewrite_in_tick(const fs::path& file, std::string_view data) {
  struct ::stat before {};
  if (::stat(file.c_str(), &before) != 0) throw std::system_error(errno, std::generic_category(), "stat " + file.string());
  // pwrite does not truncate: shorter data would leave the old tail, longer data would change the
  // size and so the stamp.
  if (static_cast<std::size_t>(before.st_size) != data.size()) throw std::logic_error("rewrite_in_tick: another size");
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + file.string());
  const bool written = ::pwrite(fd, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size());
  ::close(fd);
  if (!written) throw std::runtime_error("cannot write " + file.string());
  // The write moved the modification time to now; this puts back the one read before it,
  // nanoseconds included.
  set_time(file, before.st_mtim);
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
    // Asked first because is_directory follows links: a link to a folder would otherwise be listed
    // as "/".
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
  // Gone and changed names come first, then new ones: {a:1, b:2} against {b:3, c:4} gives "- a",
  // "~ b", "+ c".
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
