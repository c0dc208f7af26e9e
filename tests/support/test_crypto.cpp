/*
 * Makes throwaway keys, signatures and certificates with OpenSSL. Failures reach the test as
 * exceptions through check, and the owning pointers free the OpenSSL objects when one is thrown.
 * For TLS a self-signed authority is made first, because its name and key go into the server
 * certificate; only then are the PEM files written. SigningKey holds its private key behind Impl,
 * which keeps OpenSSL out of the header.
 */
#include "support/test_crypto.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace morvat::test {

namespace fs = std::filesystem;

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test crypto: ") + what);
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr new_ec_key() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free);
  check(key != nullptr, "EC key");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells the extension code where to look: "hash" is computed from the subject's
  // public key, "keyid" is taken from the issuer's key identifier. Both must be in place before
  // the call.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed authority, and issuer_key must then be the certificate's own
// key. Otherwise the result is a server certificate signed by that issuer.
CertPtr new_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                 long serial) {
  CertPtr cert(X509_new(), &X509_free);
  check(cert != nullptr, "certificate");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  // The issuer name must equal the signer's subject. An authority is its own signer, so its
  // subject has to be filled in before this line.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer == nullptr) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers every field above. X509_sign returns the
  // signature's length, or 0 on failure.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
  return cert;
}

template <class Write>
void write_pem(const fs::path& path, Write write) {
  FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr, "open PEM file");
  const bool ok = write(f);
  // Closed before the result is checked, so a failed write does not leak the handle.
  std::fclose(f);
  check(ok, "write PEM file");
}

}  // namespace

struct SigningKey::Impl {
  KeyPtr key{nullptr, &EVP_PKEY_free};
};

SigningKey::SigningKey() : impl_(std::make_unique<Impl>()) {
  impl_->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  check(impl_->key != nullptr, "Ed25519 key");
  std::size_t n = 32;
  public_key_.resize(n);
  // n goes in as the buffer's size and comes back as the length written.
  check(EVP_PKEY_get_raw_public_key(impl_->key.get(),
                                    reinterpret_cast<unsigned char*>(public_key_.data()), &n) == 1 &&
            n == 32,
        "raw public key");
}

SigningKey::~SigningKey() = default;

std::string SigningKey::public_hex() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned, so the shift cannot give a negative index: 0xAF becomes "af".
  for (unsigned char c : public_key_) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string SigningKey::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest stays null because Ed25519 does its own hashing and refuses a separate one.
  check(ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, impl_->key.get()) == 1,
        "sign init");
  std::string sig(64, '\0');
  std::size_t n = sig.size();
  check(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1,
        "sign");
  sig.resize(n);
  return sig;
}

TlsFiles make_tls_files(const fs::path& dir) {
  fs::create_directories(dir);
  KeyPtr ca_key = new_ec_key();
  // Both certificates have this authority as issuer, so their serials (1 and 2) must differ.
  CertPtr ca = new_cert(ca_key.get(), "morvat test CA", nullptr, ca_key.get(), 1);
  KeyPtr server_key = new_ec_key();
  CertPtr server = new_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2);
  TlsFiles files{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  write_pem(files.ca_file, [&](FILE* f) { return PEM_write_X509(f, ca.get()) == 1; });
  write_pem(files.cert_file, [&](FILE* f) { return PEM_write_X509(f, server.get()) == 1; });
  write_pem(files.key_file, [&](FILE* f) {
    // No cipher is given, so the key is written unencrypted and loads without a passphrase.
    return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  return files;
}

}  // namespace morvat::test
