#pragma once
// Reading ZIP archives (libzip stays inside zip.cpp).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morvat::zip {

// Not a ZIP archive, a damaged one, a member past the size cap, or a read error.
struct ZipError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Archive {
 public:
  // Opens an archive read-only. Throws ZipError.
  static Archive open(const std::filesystem::path& path);

  // The uncompressed bytes of the member with exactly this name; nullopt when there is none.
  // A member whose uncompressed size passes `max_bytes` throws ZipError before it is inflated
  // (and so does one that inflates to more than it declared).
  std::optional<std::string> read(std::string_view member, std::uint64_t max_bytes) const;

  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

 private:
  struct Impl;
  explicit Archive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvat::zip
