#pragma once
// SHA-256 digests of stored media files, remembered while a file stays the same (same path and
// files::Stamp, settled when the file was read), so listings that
// fingerprint every file by content read each file once instead of on every request. Listings
// prune it to the files they still see.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/file_stamp.hpp"

namespace morvat::media {

class ContentHashes {
 public:
  // The 64 lower-case hex digits of the file's SHA-256. Throws std::system_error (or
  // std::filesystem::filesystem_error) when it cannot be inspected or read.
  std::string sha256(const std::filesystem::path& path);
  // The same for a file a listing has looked at already, written to `hex`: `key` is its absolute,
  // normal path, `name` that file in the folder open as `dir_fd` (nullptr and AT_FDCWD: the key), and
  // `stamp` what a stat of it (links followed) gave after `reading_began_ns` (files::now_ns()).
  // Throws std::system_error when it cannot be read.
  void sha256(char (&hex)[64], std::string key, int dir_fd, const char* name, const files::Stamp& stamp,
              std::int64_t reading_began_ns);

  // The memo's key of a file's folder: its absolute, normal path with one final '/', to which the
  // file's name is appended.
  static std::string folder_key(const std::filesystem::path& folder);

  // Forgets the files directly in `folder` whose names are not in `present`.
  void keep_only(const std::filesystem::path& folder, const std::set<std::string>& present);
  void keep_only(const std::filesystem::path& folder, const std::function<bool(std::string_view)>& present);

  std::size_t size() const;

 private:
  struct Entry {
    files::Stamp stamp;
    bool settled;  // read after the tick of the file's time (files::settled): the stamp stands for it
    std::array<char, 64> digest;
  };
  // The memo in parts by the key's hash, each with its lock: a first listing's threads look up
  // and remember every file of a folder at once.
  struct Part {
    mutable std::mutex mutex;
    std::unordered_map<std::string, Entry> memo;  // by absolute path
  };
  static constexpr std::size_t kParts = 64;
  Part& part_of(std::string_view key);
  std::array<Part, kParts> parts_;
};

}  // namespace morvat::media
