#pragma once
// Reading and writing ZIP archives (libzip stays inside zip.cpp).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace morvat::zip {

// Not a ZIP archive, a damaged one, a member past the size cap, or a read error.
struct ZipError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The archive itself cannot be read (no valid directory or headers), or a member's bytes do not
// match its checksum. Members that cannot be inflated for other reasons (encrypted, an unknown
// method, broken compressed data) throw the plain ZipError.
struct ZipUnreadable : ZipError {
  using ZipError::ZipError;
};

class Archive {
 public:
  // Opens an archive read-only. Throws ZipUnreadable.
  static Archive open(const std::filesystem::path& path);
  // The same for bytes in memory (the archive keeps them).
  static Archive open_bytes(std::string bytes);

  // The uncompressed bytes of the member with exactly this name; nullopt when there is none.
  // A member whose uncompressed size passes `max_bytes` throws ZipError before it is inflated
  // (and so does one that inflates to more than it declared).
  std::optional<std::string> read(std::string_view member, std::uint64_t max_bytes) const;

  // The uncompressed size the member declares (it may lie: read and copy check what they
  // inflate); nullopt when there is no such member or it declares none.
  std::optional<std::uint64_t> declared_size(std::string_view member) const;

  // The member names in the archive's own order.
  std::vector<std::string> names() const;

  // Streams the member's uncompressed bytes to `sink` a piece at a time; false when there is no
  // such member. The checksum is checked at the end (ZipUnreadable when it does not match);
  // inflating more than `max_bytes` throws ZipError once the cap is passed.
  bool copy(std::string_view member, const std::function<void(std::string_view)>& sink,
            std::uint64_t max_bytes) const;

  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

 private:
  struct Impl;
  explicit Archive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A new archive written to a file: every member deflated at the default level, names stored as
// UTF-8 (non-ASCII names carry the language-encoding flag). Members are read only by close(), so
// a source file must stay in place until then. An archive never closed is discarded.
class Writer {
 public:
  // Creates (or empties) the file at close(). Throws ZipError.
  explicit Writer(const std::filesystem::path& path);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // A member copied from a file; it keeps the file's modification time.
  void add_file(std::string_view name, const std::filesystem::path& source);
  // A member from bytes; it carries the time at which it was added.
  void add_bytes(std::string_view name, std::string bytes);
  // Writes the archive. Throws ZipError (a source that cannot be read included); a failure of the
  // storage itself (a full disk, no descriptor left: files::is_storage_failure) as the
  // std::system_error of its errno, so it is answered as what it is. Nothing is left of a failed
  // archive but the file the constructor named.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvat::zip
