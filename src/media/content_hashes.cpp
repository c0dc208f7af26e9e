#include "media/content_hashes.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "core/crypto.hpp"
#include "core/file_stamp.hpp"

namespace morvat::media {

namespace fs = std::filesystem;

std::string ContentHashes::sha256(const fs::path& path) {
  std::string key = fs::absolute(path).lexically_normal().string();
  const std::int64_t began = files::now_ns();
  struct stat st {};
  if (::stat(key.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot inspect " + key);
  const files::Stamp stamp = files::stamp_of(st, key);
  return sha256(std::move(key), stamp, began);
}

std::string ContentHashes::sha256(std::string key, const files::Stamp& stamp, std::int64_t reading_began_ns) {
  {
    std::lock_guard lock(mutex_);
    auto it = memo_.find(key);
    if (it != memo_.end() && it->second.settled && it->second.stamp == stamp) {
      return it->second.digest;
    }
  }
  std::string digest = crypto::sha256_file_hex(key.c_str());  // read outside the lock
  std::lock_guard lock(mutex_);
  memo_.insert_or_assign(std::move(key), Entry{stamp, files::settled(stamp, reading_began_ns), digest});
  return digest;
}

std::string ContentHashes::folder_key(const fs::path& folder) {
  std::string base = fs::absolute(folder).lexically_normal().string();
  if (!base.ends_with('/')) base.push_back('/');
  return base;
}

void ContentHashes::keep_only(const fs::path& folder, const std::set<std::string>& present) {
  keep_only(folder, [&present](std::string_view name) { return present.contains(std::string(name)); });
}

void ContentHashes::keep_only(const fs::path& folder, const std::function<bool(std::string_view)>& present) {
  const std::string base = folder_key(folder);
  std::lock_guard lock(mutex_);
  for (auto it = memo_.begin(); it != memo_.end();) {
    // A key directly in the folder: the base, then a name with no '/' (keys are normal paths).
    const std::string_view key = it->first;
    const bool in_folder = key.size() > base.size() && key.starts_with(base) &&
                           key.find('/', base.size()) == std::string_view::npos;
    if (in_folder && !present(key.substr(base.size()))) {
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
