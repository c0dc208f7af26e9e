/*
 * Wraps OpenSSL for digests, HMAC, AES-256-GCM and Ed25519, and adds file hashing on top. One-shot
 * digests, the incremental hasher and the file hashers share the same fetched SHA-256 and the same
 * hex writer. Block digests hash fixed-size pieces apart, in parallel for a text in memory or a
 * file and in sequence for a stream, then join the hex parts in block order. Failures inside
 * OpenSSL throw std::runtime_error and file errors throw std::system_error, while input that does
 * not verify or parse comes back as false or nullopt.
 */
#include "core/crypto.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include "core/parallel.hpp"

namespace morvat::crypto {

namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// The callers pass fixed texts only, so no key or data ends up in the message.
[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("openssl: ") + what); }

// SHA-256 fetched from the provider once: the digest EVP_sha256() names is looked up in the
// provider's store (under its lock) at every init, which threads hashing side by side queue on.
const EVP_MD* sha256_md() {
  // Initialised once even when several threads arrive together; if the fetch throws, the next call
  // tries again. The fetched digest is kept for the life of the process, so it is not freed.
  static const EVP_MD* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) fail("no SHA-256");
    return fetched;
  }();
  return md;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// The caller provides room for 2 * size characters, and no terminator is written. The high half of
// a byte goes first: 0xAF becomes 'a', then 'f'.
void hex_into(const unsigned char* bytes, std::size_t size, char* out) {
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
}

MdCtx new_digest(const EVP_MD* md) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) fail("digest init failed");
  return ctx;
}

// Ends the hash: the context takes no more data until it is initialised again. The buffer fits the
// largest digest, and len gives the real size, 32 bytes for SHA-256 and 20 for SHA-1.
std::string finish(EVP_MD_CTX* ctx) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out, &len) != 1) fail("digest final failed");
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string digest(const EVP_MD* md, std::string_view data) {
  MdCtx ctx = new_digest(md);
  if (EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1) fail("digest update failed");
  return finish(ctx.get());
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

constexpr std::size_t kGcmKey = 32;
constexpr std::size_t kGcmNonce = 12;
constexpr std::size_t kGcmTag = 16;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

CipherCtx gcm_context(std::string_view key, std::string_view nonce, bool encrypt) {
  // OpenSSL gets the key and nonce as bare pointers and reads as many bytes as the cipher needs,
  // so a shorter view would be read past its end.
  if (key.size() != kGcmKey) throw std::invalid_argument("AES-256-GCM needs a 32-byte key");
  if (nonce.size() != kGcmNonce) throw std::invalid_argument("AES-256-GCM needs a 12-byte nonce");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // Set up in two steps: the cipher and direction first, with no key, so that the nonce length is
  // set before the key and nonce are loaded. The -1 in the last call keeps the direction chosen in
  // the first.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr,
                                encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonce),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce), -1) != 1) {
    fail("cipher init failed");
  }
  return ctx;
}

// A null output pointer tells OpenSSL that these bytes are authenticated but not encrypted. It has
// to run before the first body byte is processed, on both the sealing and the opening side.
void add_aad(EVP_CIPHER_CTX* ctx, std::string_view aad) {
  int n = 0;
  if (!aad.empty() &&
      EVP_CipherUpdate(ctx, nullptr, &n, bytes(aad), static_cast<int>(aad.size())) != 1) {
    fail("cipher aad failed");
  }
}

}  // namespace

std::string aes256gcm_seal(std::string_view key, std::string_view nonce,
                           std::string_view plaintext, std::string_view aad) {
  CipherCtx ctx = gcm_context(key, nonce, true);
  add_aad(ctx.get(), aad);
  // GCM output is as long as its input, so a 5-byte plaintext gives 5 + 16 = 21 bytes.
  std::string out(plaintext.size() + kGcmTag, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
  int total = 0;
  // With an empty plaintext n stays 0, so the tag is written at the start and the result is the
  // tag alone.
  if (!plaintext.empty() &&
      EVP_CipherUpdate(ctx.get(), o, &n, bytes(plaintext), static_cast<int>(plaintext.size())) != 1) {
    fail("cipher update failed");
  }
  total = n;
  if (EVP_CipherFinal_ex(ctx.get(), o + total, &n) != 1) fail("cipher final failed");
  total += n;
  // The tag exists only after the final call, and it goes right behind the ciphertext.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTag), o + total) != 1)
    fail("cipher tag failed");
  out.resize(static_cast<std::size_t>(total) + kGcmTag);
  return out;
}

std::optional<std::string> aes256gcm_open(std::string_view key, std::string_view nonce,
                                          std::string_view sealed, std::string_view aad) {
  if (sealed.size() < kGcmTag) return std::nullopt;
  CipherCtx ctx = gcm_context(key, nonce, false);
  add_aad(ctx.get(), aad);
  // The last 16 bytes are the tag: 21 sealed bytes split into a 5-byte body and the tag, and 16
  // sealed bytes are an empty body.
  const std::string_view body = sealed.substr(0, sealed.size() - kGcmTag);
  // A copy, because the control call below takes a pointer that is not const.
  std::string tag(sealed.substr(body.size()));
  std::string out(body.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
  if (!body.empty() &&
      EVP_CipherUpdate(ctx.get(), o, &n, bytes(body), static_cast<int>(body.size())) != 1) {
    cleanse(out);
    return std::nullopt;
  }
  int total = n;
  // The final call compares the tag, so the expected one has to be set before it. Until it
  // succeeds, `out` holds plaintext that nothing has vouched for.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTag), tag.data()) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + total, &n) != 1) {
    cleanse(out);  // unauthenticated bytes never leave
    return std::nullopt;
  }
  total += n;
  out.resize(static_cast<std::size_t>(total));
  return out;
}

// Overwrites the contents but keeps the length; an empty string is left alone.
void cleanse(std::string& secret) noexcept {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

std::string to_hex(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  hex_into(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

// An empty input gives an empty string, not nullopt, so callers that need bytes must check the
// length themselves.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "4f" this is 4 * 16 + 15 = 79.
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string sha256(std::string_view data) { return digest(sha256_md(), data); }
std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }
std::string sha1(std::string_view data) { return digest(EVP_sha1(), data); }
std::string sha1_hex(std::string_view data) { return to_hex(sha1(data)); }

bool ed25519_verify(std::string_view public_key, std::string_view message,
                    std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      &EVP_PKEY_free);
  // Bytes that OpenSSL does not take as a key count as a failed check, like a wrong length.
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Running out of memory says nothing about the signature, so it throws instead of answering
  // false.
  if (!ctx) throw std::bad_alloc();
  // Ed25519 hashes internally: no digest is named, and the message goes in one call.
  const bool ok =
      EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1;
  ERR_clear_error();  // a refused signature leaves nothing behind for later calls on this thread
  return ok;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC() accepts a null key pointer only with length 0; give it a valid one either way.
  static constexpr unsigned char empty_key = 0;
  const void* key_ptr = key.empty() ? static_cast<const void*>(&empty_key) : key.data();
  if (HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len) == nullptr) {
    fail("hmac failed");
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  return to_hex(hmac_sha256(key, data));
}

// `finished` exists because a finalised context must not be used again: it turns a late update or
// a second digest into a logic_error.
struct Sha256::Impl {
  MdCtx ctx = new_digest(sha256_md());
  bool finished = false;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because the unique_ptr has to delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  if (impl_->finished) throw std::logic_error("Sha256::update after digest");
  if (EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) != 1) fail("digest update failed");
}

std::string Sha256::digest() {
  if (impl_->finished) throw std::logic_error("Sha256::digest called twice");
  // Set before the final call, so that an object whose final call failed cannot be used again
  // either.
  impl_->finished = true;
  return finish(impl_->ctx.get());
}

// Goes through digest(), so it finishes the object too, and only one of the two can be called.
std::string Sha256::hex_digest() { return to_hex(digest()); }

std::string sha256_file_hex(const std::filesystem::path& path) { return sha256_file_hex(path.c_str()); }

std::string sha256_file_hex(const char* path) {
  // Exactly 64 characters with no terminator, so the string below is built with an explicit
  // length.
  char hex[64];
  sha256_file_hex(AT_FDCWD, path, hex);
  return std::string(hex, sizeof hex);
}

void sha256_file_hex(int dir_fd, const char* name, char (&hex)[64]) {
  // One context a thread, made again by each init: no allocation of its own per file.
  thread_local const MdCtx ctx(EVP_MD_CTX_new());
  // This init also drops a hash left half done when an earlier call on this thread threw while
  // reading.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256_md(), nullptr) != 1) fail("digest init failed");
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, because building the message may allocate and change errno.
    const int error = errno;
    throw std::system_error(error, std::generic_category(), std::string("open ") + name);
  }
  // Closes the descriptor on every way out, including the throws below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // On the stack: a heap block of this size per file would cost every hashing thread the
  // allocator's lock (and its zeroing).
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      const int error = errno;
      // A signal interrupted the read before any byte arrived, so the same read is tried again.
      if (error == EINTR) continue;
      throw std::system_error(error, std::generic_category(), std::string("read ") + name);
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n)) != 1) fail("digest update failed");
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The caller's array holds 64 characters, which is room for exactly 32 bytes in hex, so another
  // length must not reach hex_into.
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1 || len != 32) fail("digest final failed");
  hex_into(out, len, hex);
}

// Cuts the pieces at block borders, wherever they fall. With a block of 4, a piece of 6 bytes
// closes one block and leaves 2 bytes in the next, and a further 2 bytes close that one.
void BlockSha256::update(std::string_view data) {
  while (!data.empty()) {
    if (!block_) block_ = std::make_unique<Sha256>();
    const std::size_t take = std::min(data.size(), block_size_ - in_block_);
    block_->update(data.substr(0, take));
    in_block_ += take;
    data.remove_prefix(take);
    // Closed as soon as it is full, so a text that ends on a border leaves no open block and gets
    // no extra digest at the end.
    if (in_block_ == block_size_) close_block();
  }
}

void BlockSha256::close_block() {
  // Reached without an open block only for an empty text, whose single part is the digest of no
  // bytes.
  if (!block_) block_ = std::make_unique<Sha256>();
  digest_ += block_->hex_digest();
  block_.reset();
  in_block_ = 0;
}

std::string BlockSha256::hex_digest() {
  if (block_ || digest_.empty()) close_block();  // an empty text has the digest of no bytes
  return std::move(digest_);
}

std::string block_sha256_hex(std::string_view data, std::size_t block) {
  // Rounds up: 9 bytes in blocks of 4 give (9 + 3) / 4 = 3 blocks, and an empty text still gives
  // 1. The block size must not be 0, as it is the divisor.
  const std::size_t blocks = std::max<std::size_t>(1, (data.size() + block - 1) / block);
  std::vector<std::string> parts(blocks);
  parallel::for_each_index(blocks, 1, [&](std::size_t b) {
    // Each index writes only its own slot, so no lock is needed and the parts join in block order
    // whichever finishes first.
    parts[b] = sha256_hex(data.substr(std::min(data.size(), b * block), block));
  });
  std::string digest;
  for (const std::string& part : parts) digest += part;
  return digest;
}

std::string block_sha256_file_hex(const std::filesystem::path& path, std::size_t block) {
  // Hides the OpenSSL fail() of this namespace: this one takes an errno value and names the path.
  auto fail = [&](int err) { throw std::system_error(err, std::generic_category(), "cannot read " + path.string()); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(errno);
  struct Closing {
    int fd;
    ~Closing() { ::close(fd); }
  } closing{fd};
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) fail(errno);
  // The size is taken once, and the block borders below all follow from it even if the file
  // changes meanwhile.
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  const std::size_t blocks = std::max<std::size_t>(1, (size + block - 1) / block);
  std::vector<std::string> parts(blocks);
  parallel::for_each_index(blocks, 1, [&](std::size_t b) {
    Sha256 sha;
    // Each block is read through a buffer of at most 1 MiB, so memory per task stays small
    // whatever the block size.
    std::vector<char> buffer(std::min<std::size_t>(block, std::size_t{1} << 20));
    std::size_t at = b * block;
    const std::size_t end = std::min(size, at + block);
    while (at < end) {
      // pread takes its own offset and leaves the descriptor's position alone, which lets all
      // blocks share one descriptor.
      const ssize_t n = ::pread(fd, buffer.data(), std::min(buffer.size(), end - at), static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail(errno);
      if (n == 0) break;  // shorter than it was: the digest tells it apart
      sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      at += static_cast<std::size_t>(n);
    }
    parts[b] = sha.hex_digest();
  });
  // A byte that can be read at the old end means the file grew after its size was taken.
  char probe = 0;
  if (::pread(fd, &probe, 1, static_cast<off_t>(size)) > 0) return "grown";  // no hex digest is this
  std::string digest;
  for (const std::string& part : parts) digest += part;
  return digest;
}

}  // namespace morvat::crypto
