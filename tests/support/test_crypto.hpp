#pragma once
// Keys and certificates made afresh for one test, so no secret or expiring file is checked in.
//   morvat::test::SigningKey key;                 // a new Ed25519 key pair
//   std::string sig = key.sign(manifest_bytes);   // 64 raw bytes
//   auto certs = morvat::test::make_tls_files(dir.path());   // CA + 127.0.0.1 server cert (PEM)
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace morvat::test {

class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  const std::string& public_key() const { return public_key_; }  // 32 raw bytes
  std::string public_hex() const;                                  // 64 lower-case hex digits
  std::string sign(std::string_view message) const;                // 64 raw bytes

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string public_key_;
};

// A certificate authority and a server certificate it signed for the address 127.0.0.1 (and the
// name localhost), valid from an hour ago for a day; PEM files written into `dir`.
struct TlsFiles {
  std::filesystem::path ca_file;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};
TlsFiles make_tls_files(const std::filesystem::path& dir);

}  // namespace morvat::test
