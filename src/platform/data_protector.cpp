#include "platform/data_protector.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"

namespace morvat::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "MVDP";
constexpr char kVersion = 1;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

// Zeroes the key when it goes out of scope.
struct Key {
  std::string bytes;
  ~Key() { crypto::cleanse(bytes); }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

enum class KeyState { Usable, Missing, Unusable };

// Reads the key file if it is a regular file of this user's, without group or other access,
// of exactly 32 bytes. Links are not followed.
KeyState read_key(const fs::path& path, Key& key) {
  Fd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (f.fd < 0) return errno == ENOENT ? KeyState::Missing : KeyState::Unusable;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0 || st.st_size != static_cast<off_t>(kKeyBytes)) {
    return KeyState::Unusable;
  }
  key.bytes.assign(kKeyBytes, '\0');
  std::size_t got = 0;
  while (got < kKeyBytes) {
    const ssize_t n = ::read(f.fd, key.bytes.data() + got, kKeyBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return KeyState::Unusable;
    got += static_cast<std::size_t>(n);
  }
  return KeyState::Usable;
}

[[noreturn]] void fail(const std::string& what) { throw DataProtectionError(what); }

// Makes a new key file: the key is written whole into a private temporary file that is then
// linked to the key's name, which fails when the name exists. So a reader never sees half a key,
// and of two first protects at once one key wins and the other protect re-reads it.
void create_key(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) fail("cannot create the key folder");
  // The form of a whole-file write's temporary, so the start's sweep knows a leftover of it.
  const fs::path temp = path.parent_path() / files::atomic_write_temporary_name(path.filename().string());
  Key key{ids::random_bytes(kKeyBytes)};
  {
    Fd f{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (f.fd < 0) fail("cannot create the key file");
    std::size_t put = 0;
    bool ok = ::fchmod(f.fd, 0600) == 0;
    while (ok && put < kKeyBytes) {
      const ssize_t n = ::write(f.fd, key.bytes.data() + put, kKeyBytes - put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else put += static_cast<std::size_t>(n);
    }
    if (!ok || ::fsync(f.fd) != 0) {
      ::unlink(temp.c_str());
      fail("cannot write the key file");
    }
  }
  const int linked = ::link(temp.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked != 0 && link_errno != EEXIST) fail("cannot put the key file in place");
}

}  // namespace

KeyFileDataProtector::KeyFileDataProtector(fs::path key_file, std::string description)
    : key_file_(std::move(key_file)), description_(std::move(description)) {}

std::string KeyFileDataProtector::protect(std::string_view plaintext) {
  Key key;
  KeyState state = read_key(key_file_, key);
  if (state == KeyState::Missing) {
    create_key(key_file_);
    state = read_key(key_file_, key);
  }
  if (state != KeyState::Usable) fail("the key file is not usable");
  std::string nonce;
  try {
    nonce = ids::random_bytes(kNonceBytes);
  } catch (const std::exception&) {
    fail("no random source");
  }
  std::string blob(kMagic);
  blob.push_back(kVersion);
  blob += nonce;
  blob += crypto::aes256gcm_seal(key.bytes, nonce, plaintext, description_);
  return blob;
}

std::optional<std::string> KeyFileDataProtector::unprotect(std::string_view blob) {
  const std::size_t head = kMagic.size() + 1 + kNonceBytes;
  if (blob.size() < head + kTagBytes || blob.substr(0, kMagic.size()) != kMagic ||
      blob[kMagic.size()] != kVersion) {
    return std::nullopt;
  }
  Key key;
  if (read_key(key_file_, key) != KeyState::Usable) return std::nullopt;
  try {
    return crypto::aes256gcm_open(key.bytes, blob.substr(kMagic.size() + 1, kNonceBytes),
                                  blob.substr(head), description_);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace morvat::platform
