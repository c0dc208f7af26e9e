#pragma once
// Protection of small secrets at rest for the current user of this machine (the stored cloud
// access token). What one DataProtector protects only it, for the same user, can unprotect.
//
// On Linux: AES-256-GCM under a random 32-byte key kept in a key file of this user's (mode 0600),
// made on the first protect and never by an unprotect. Blob: "MVDP", version byte 1, a 12-byte
// random nonce, the ciphertext and the 16-byte tag; the description is the additional data.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morvat::platform {

// Protecting is impossible here (no usable key, no random source, a file-system error).
struct DataProtectionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class DataProtector {
 public:
  virtual ~DataProtector() = default;
  // The protected bytes. Throws DataProtectionError.
  virtual std::string protect(std::string_view plaintext) = 0;
  // The plaintext, or nullopt for bytes that are no blob of ours, were changed, or were made
  // with another key (another user, another installation). Never throws.
  virtual std::optional<std::string> unprotect(std::string_view blob) = 0;
};

class KeyFileDataProtector final : public DataProtector {
 public:
  // `description` is bound to every blob (a blob made for another purpose does not open).
  KeyFileDataProtector(std::filesystem::path key_file, std::string description);

  std::string protect(std::string_view plaintext) override;
  std::optional<std::string> unprotect(std::string_view blob) override;

  const std::filesystem::path& key_file() const noexcept { return key_file_; }

 private:
  std::filesystem::path key_file_;
  std::string description_;
};

}  // namespace morvat::platform
