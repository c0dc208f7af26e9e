#pragma once
// Hashing and message authentication (OpenSSL 3 EVP). Binary results are raw bytes in a string.
#include <cstddef>
#include <filesystem>
#include <memory>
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

}  // namespace morvat::crypto
