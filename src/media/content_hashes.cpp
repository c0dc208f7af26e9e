#include "media/content_hashes.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "core/crypto.hpp"
#include "core/file_stamp.hpp"

namespace morvat::media {

namespace fs = std::filesystem;

std::string ContentHashes::sha256(const fs::path& path) {
  const std::string key = fs::absolute(path).lexically_normal().string();
  const std::int64_t began = files::now_ns();
  struct stat st {};
  if (::stat(key.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot inspect " + key);
  const files::Stamp stamp = files::stamp_of(st, key);
  {
    std::lock_guard lock(mutex_);
    auto it = memo_.find(key);
    if (it != memo_.end() && it->second.settled && it->second.stamp == stamp) {
      return it->second.digest;
    }
  }
  std::string digest = crypto::sha256_file_hex(key);  // read outside the lock
  std::lock_guard lock(mutex_);
  memo_[key] = Entry{stamp, files::settled(stamp, began), digest};
  return digest;
}

void ContentHashes::keep_only(const fs::path& folder, const std::set<std::string>& present) {
  const fs::path base = fs::absolute(folder).lexically_normal();
  std::lock_guard lock(mutex_);
  for (auto it = memo_.begin(); it != memo_.end();) {
    const fs::path p(it->first);
    if (p.parent_path() == base && !present.contains(p.filename().string())) {
      it = memo_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t ContentHashes::size() const {
  std::lock_guard lock(mutex_);
  return memo_.size();
}

}  // namespace morvat::media
