/*
 * Answers a file's SHA-256 from a memo while its stamp is unchanged and settled, and otherwise
 * reads the file and remembers the digest. The hash of the path picks the part that holds the
 * entry, and no more than one part's lock is held at a time. Pruning walks the parts in turn and
 * relies on the same absolute, normal paths that the lookups use as keys.
 */
#include "media/content_hashes.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/crypto.hpp"
#include "core/file_stamp.hpp"

namespace morvat::media {

namespace fs = std::filesystem;

std::string ContentHashes::sha256(const fs::path& path) {
  std::string key = fs::absolute(path).lexically_normal().string();
  // Taken before the stat, so the settled test judges the stamp against a time no later than the
  // reading.
  const std::int64_t began = files::now_ns();
  struct stat st {};
  if (::stat(key.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot inspect " + key);
  const files::Stamp stamp = files::stamp_of(st, key);
  char hex[64];
  sha256(hex, std::move(key), AT_FDCWD, nullptr, stamp, began);
  return std::string(hex, sizeof hex);
}

ContentHashes::Part& ContentHashes::part_of(std::string_view key) {
  return parts_[std::hash<std::string_view>{}(key) % kParts];
}

void ContentHashes::sha256(char (&hex)[64], std::string key, int dir_fd, const char* name, const files::Stamp& stamp,
                           std::int64_t reading_began_ns) {
  Part& part = part_of(key);
  {
    std::lock_guard lock(part.mutex);
    auto it = part.memo.find(key);
    // An unsettled entry is no hit even with an equal stamp: a write in the same clock tick can
    // change the content and leave the stamp as it was.
    if (it != part.memo.end() && it->second.settled && it->second.stamp == stamp) {
      std::copy(it->second.digest.begin(), it->second.digest.end(), hex);
      return;
    }
  }
  // A throw here leaves the memo as it was.
  crypto::sha256_file_hex(dir_fd, name != nullptr ? name : key.c_str(), hex);  // read outside the lock
  Entry entry{stamp, files::settled(stamp, reading_began_ns), {}};
  std::copy(std::begin(hex), std::end(hex), entry.digest.begin());
  std::lock_guard lock(part.mutex);
  // Two threads that missed the same key both read the file, and the later one replaces the entry.
  part.memo.insert_or_assign(std::move(key), entry);
}

std::string ContentHashes::folder_key(const fs::path& folder) {
  std::string base = fs::absolute(folder).lexically_normal().string();
  // The final slash keeps "/m/input/a.png" from matching the folder "/m/in"; the root already ends
  // with one.
  if (!base.ends_with('/')) base.push_back('/');
  return base;
}

void ContentHashes::keep_only(const fs::path& folder, const std::set<std::string>& present) {
  keep_only(folder, [&present](std::string_view name) { return present.contains(std::string(name)); });
}

void ContentHashes::keep_only(const fs::path& folder, const std::function<bool(std::string_view)>& present) {
  const std::string base = folder_key(folder);
  for (Part& part : parts_) {
    std::lock_guard lock(part.mutex);
    for (auto it = part.memo.begin(); it != part.memo.end();) {
      // A key directly in the folder: the base, then a name with no '/' (keys are normal paths).
      const std::string_view key = it->first;
      // With base "/m/in/", the key "/m/in/a.png" qualifies, while "/m/in/sub/b.png" has a further
      // slash and is kept.
      const bool in_folder = key.size() > base.size() && key.starts_with(base) &&
                             key.find('/', base.size()) == std::string_view::npos;
      if (in_folder && !present(key.substr(base.size()))) {
        it = part.memo.erase(it);
      } else {
        ++it;
      }
    }
  }
}

std::size_t ContentHashes::size() const {
  std::size_t count = 0;
  for (const Part& part : parts_) {
    std::lock_guard lock(part.mutex);
    count += part.memo.size();
  }
  return count;
}

}  // namespace morvat::media
