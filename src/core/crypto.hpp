#pragma once
// Hashing, message authentication and signature checks (OpenSSL 3 EVP). Binary results are raw bytes in a string.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace morvat::crypto {

std::string sha256(std::string_view data);          // 32 raw bytes
std::string sha256_hex(std::string_view data);
std::string sha1(std::string_view data);            // 20 raw bytes
std::string sha1_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);   // 32 raw bytes
std::string hmac_sha256_hex(std::string_view key, std::string_view data);
std::string to_hex(std::string_view bytes);         // lower-case
// Raw bytes of an even run of hex digits (either case); nullopt for anything else.
std::optional<std::string> from_hex(std::string_view hex);

// Ed25519 (RFC 8032): true when `signature` (64 raw bytes) signs exactly `message` under
// `public_key` (32 raw bytes). Keys or signatures of another length are false, never a throw.
bool ed25519_verify(std::string_view public_key, std::string_view message,
                    std::string_view signature);

// AES-256-GCM with a 32-byte key and a 12-byte nonce (never reuse a nonce under one key). The
// sealed form is the ciphertext followed by the 16-byte tag; `aad` is authenticated, not stored.
// A key or nonce of another size throws std::invalid_argument.
std::string aes256gcm_seal(std::string_view key, std::string_view nonce,
                           std::string_view plaintext, std::string_view aad = {});
// The plaintext, or nullopt when the tag does not verify (another key, a changed byte, other
// `aad`) or the input is shorter than a tag.
std::optional<std::string> aes256gcm_open(std::string_view key, std::string_view nonce,
                                          std::string_view sealed, std::string_view aad = {});
// Overwrites the bytes of a secret before its buffer is given back (the compiler may not drop it).
void cleanse(std::string& secret) noexcept;

// Incremental SHA-256 for large inputs (files, streams).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::string digest();        // raw bytes; the object is finished afterwards
  std::string hex_digest();
 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Hex SHA-256 of a file's content, read in chunks. Throws std::system_error when unreadable.
std::string sha256_file_hex(const std::filesystem::path& path);
std::string sha256_file_hex(const char* path);  // the same, with no path object made
// The same of the file `name` in the folder open as `dir_fd` (AT_FDCWD: `name` is a path), written
// to `hex` with no allocation: listings hash many small files at once on every core.
void sha256_file_hex(int dir_fd, const char* name, char (&hex)[64]);

// A digest of a large text whose blocks are hashed apart: the hex SHA-256 of each `block` bytes,
// joined (one for an empty text). A comparison of a large file then reads and hashes its blocks
// on the cores at once. The three forms give one digest for the same bytes.
inline constexpr std::size_t kDigestBlock = std::size_t{16} << 20;
std::string block_sha256_hex(std::string_view data, std::size_t block = kDigestBlock);
// Of a file's content; throws std::system_error when it cannot be read. A file that grows while
// it is read gets a digest no text has.
std::string block_sha256_file_hex(const std::filesystem::path& path, std::size_t block = kDigestBlock);
// Of a text given in pieces of any size, in order.
class BlockSha256 {
 public:
  explicit BlockSha256(std::size_t block = kDigestBlock) : block_size_(block) {}
  void update(std::string_view data);
  std::string hex_digest();  // the object is finished afterwards

 private:
  void close_block();
  std::size_t block_size_;
  std::unique_ptr<Sha256> block_;
  std::size_t in_block_ = 0;
  std::string digest_;
};

}  // namespace morvat::crypto
