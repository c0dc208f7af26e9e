/*
 * Holds the hash, HMAC, hex, signature and sealing functions to published answers, then uses the
 * one-shot hashes as the reference for the other ways in. The incremental hasher, the hash of a
 * path and the hash of a name in an open folder must all give what the one-shot call gives for the
 * same bytes. Failure has a fixed form per kind: an unreadable file throws std::system_error,
 * malformed hex and a sealed text that does not open give nullopt, a bad signature gives false.
 * The tests share no state, and files live in a folder of their own test.
 */
#include "core/crypto.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "support/temp_dir.hpp"

namespace morvat::crypto {
namespace {

TEST(Crypto, DigestsMatchPublishedVectors) {
  struct Case {
    std::string input, sha256, sha1;
  };
  // The third input is 56 bytes long. With the padding byte and the 8 length bytes it needs 65,
  // one more than a 64-byte block, so the padding must spill into a second block.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.sha256) << c.input;
    EXPECT_EQ(sha1_hex(c.input), c.sha1) << c.input;
    // The plain functions return raw bytes, half as many as the hex forms have digits: 32 for 64
    // and 20 for 40.
    EXPECT_EQ(sha256(c.input).size(), 32u);
    EXPECT_EQ(sha1(c.input).size(), 20u);
  }
}

TEST(Crypto, HmacSha256Rfc4231) {
  EXPECT_EQ(hmac_sha256_hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  // This key has 4 bytes and the one above 20, so both are filled up to the 64-byte block with
  // zeros.
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Case 6: a key longer than the block size is hashed first.
  EXPECT_EQ(hmac_sha256_hex(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(hmac_sha256("", "").size(), 32u);  // an empty key is valid
}

TEST(Crypto, IncrementalAndFileHashesAgreeWithOneShot) {
  // Larger than one 64 KiB read chunk, with a tail, and not a multiple of the block size.
  std::string data;
  for (int i = 0; i < 70000; ++i) data.push_back(static_cast<char>(i * 31 + 7));
  Sha256 h;
  // One byte leaves a partly filled block behind, so the next update has to complete it first. The
  // empty update must change nothing. The pieces are 1, 65535 and 4464 bytes, which add up to
  // 70000.
  h.update(data.substr(0, 1));
  h.update("");
  h.update(data.substr(1, 65535));
  h.update(data.substr(65536));
  EXPECT_EQ(h.hex_digest(), sha256_hex(data));

  test::TempDir dir;
  EXPECT_EQ(sha256_file_hex(dir.write("big.bin", data)), sha256_hex(data));
  EXPECT_EQ(sha256_file_hex(dir.write("empty.bin", "")), sha256_hex(""));
  EXPECT_THROW(sha256_file_hex(dir / "missing.bin"), std::system_error);

  // A file named in an open folder, on either side of the read chunk's size.
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Every hash below looks its name up through this descriptor, so the test stops if the folder
  // did not open.
  ASSERT_GE(folder, 0);
  for (const std::size_t size : {0, 1, 65535, 65536, 65537, 70000}) {
    const std::string content = data.substr(0, size);
    dir.write("sized.bin", content);
    // Exactly the 64 digits fit, with no room for a closing NUL, so the string below is built with
    // an explicit length.
    char hex[64];
    sha256_file_hex(folder, "sized.bin", hex);
    EXPECT_EQ(std::string(hex, sizeof hex), sha256_hex(content)) << size;
  }
  char hex[64];
  EXPECT_THROW(sha256_file_hex(folder, "missing.bin", hex), std::system_error);
  ::close(folder);
}

// The block digest of a text, of its file and of its pieces agree at every size around a
// block's; other bytes or another length give another digest.
TEST(Crypto, BlockDigestsOfATextItsFileAndItsPiecesAgree) {
  // A small block keeps the texts short: 3100 bytes make three full blocks and a tail of 100.
  constexpr std::size_t kBlock = 1000;
  std::string data;
  for (int i = 0; i < 3100; ++i) data.push_back(static_cast<char>(i * 31 + 7));
  test::TempDir dir;
  for (const std::size_t size : {0, 1, 999, 1000, 1001, 2000, 3100}) {
    const std::string text = data.substr(0, size);
    const std::string digest = block_sha256_hex(text, kBlock);
    // The digest has 64 digits per block begun, and an empty text still counts as one block. So 0
    // and 1000 bytes give 64 digits, 1001 give 128 and 3100 give 256.
    EXPECT_EQ(digest.size(), 64 * std::max<std::size_t>(1, (size + kBlock - 1) / kBlock)) << size;
    EXPECT_EQ(block_sha256_file_hex(dir.write("text.bin", text), kBlock), digest) << size;
    // Pieces of 7 do not divide 1000 and so cross block edges, while 4096 hands over the whole
    // text at once. For size 0 no update happens at all, and the digest must still match.
    for (const std::size_t piece : {1, 7, 999, 1000, 4096}) {
      BlockSha256 pieces(kBlock);
      for (std::size_t at = 0; at < text.size(); at += piece) pieces.update(std::string_view(text).substr(at, piece));
      EXPECT_EQ(pieces.hex_digest(), digest) << size << " in pieces of " << piece;
    }
    // An empty text has no byte to flip.
    if (size > 0) {
      std::string changed = text;
      changed[size / 2] ^= 1;
      EXPECT_NE(block_sha256_hex(changed, kBlock), digest) << size;
      // At 1000 bytes the added one opens a second block and lengthens the digest; at 999 it only
      // alters the last hash.
      EXPECT_NE(block_sha256_hex(text + "x", kBlock), digest) << size;
    }
  }
  EXPECT_EQ(block_sha256_hex(data.substr(0, 500)), sha256_hex(data.substr(0, 500)));  // one block: the plain hash
  EXPECT_THROW(block_sha256_file_hex(dir / "missing.bin"), std::system_error);
}

TEST(Crypto, ToHexIsLowerCaseAndKeepsNulBytes) {
  // The length is given because a plain literal would end at its first byte, the NUL.
  EXPECT_EQ(to_hex(std::string("\x00\xff\x10\xab", 4)), "00ff10ab");
  EXPECT_EQ(to_hex(""), "");
  EXPECT_EQ(from_hex("00ff7F"), std::string("\x00\xff\x7f", 3));
  EXPECT_EQ(from_hex(""), "");
  // An odd count, a foreign character in either place and a leading space are all refused rather
  // than skipped or cut.
  for (const char* bad : {"0", "0g", "x1", " 00"}) EXPECT_FALSE(from_hex(bad)) << bad;
}

TEST(Crypto, Ed25519ChecksSignaturesExactly) {
  // The first two test vectors of RFC 8032.
  const std::string key1 = *from_hex(
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string sig1 = *from_hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
      "b46bd25bf5f0595bbe24655141438e7a100b");
  const std::string key2 = *from_hex(
      "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const std::string sig2 = *from_hex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
      "1d8c387b2eaeb4302aeeb00d291612bb0c00");
  // The first vector signs the empty message, which is valid input; the second signs a single
  // byte.
  EXPECT_TRUE(ed25519_verify(key1, "", sig1));
  EXPECT_TRUE(ed25519_verify(key2, "\x72", sig2));

  std::string flipped = sig2;
  flipped[10] ^= 1;
  EXPECT_FALSE(ed25519_verify(key2, "\x72", flipped));
  EXPECT_FALSE(ed25519_verify(key2, "\x73", sig2));   // another message
  EXPECT_FALSE(ed25519_verify(key1, "\x72", sig2));   // another key
  // A key of 31 bytes or a signature of 65 is answered with false, like a wrong signature, and not
  // with an exception.
  EXPECT_FALSE(ed25519_verify(key2.substr(1), "\x72", sig2));
  EXPECT_FALSE(ed25519_verify(key2, "\x72", sig2 + "x"));
  EXPECT_FALSE(ed25519_verify("", "", ""));
}

// The published AES-256-GCM vector with additional data, and what must not open.
TEST(Crypto, Aes256GcmSealsThePublishedVectorAndOpensOnlyTheUntouchedInput) {
  // Reads two digits at a time and would drop a leftover one, so the constants below need an even
  // number of digits.
  const auto unhex = [](std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
  };
  const std::string key = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const std::string nonce = unhex("cafebabefacedbaddecaf888");
  const std::string aad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const std::string plain = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
      "49a6b525b16aedf5aa0de657ba637b39");
  // The result is the ciphertext, as long as the plain text, followed by the 16-byte tag: 60 + 16
  // = 76 bytes, or 152 hex digits. The nonce is not part of it, so the caller must keep it for
  // opening.
  const std::string sealed = aes256gcm_seal(key, nonce, plain, aad);
  EXPECT_EQ(to_hex(sealed),
            "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b"
            "1056828838c5f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b");
  EXPECT_EQ(aes256gcm_open(key, nonce, sealed, aad), plain);

  std::string flipped = sealed;
  flipped[3] = static_cast<char>(flipped[3] ^ 1);
  std::string other_key = key;
  other_key[0] = static_cast<char>(other_key[0] ^ 1);
  EXPECT_EQ(aes256gcm_open(key, nonce, flipped, aad), std::nullopt);
  EXPECT_EQ(aes256gcm_open(other_key, nonce, sealed, aad), std::nullopt);
  EXPECT_EQ(aes256gcm_open(key, nonce, sealed, "other"), std::nullopt);
  // 15 bytes are fewer than the tag alone.
  EXPECT_EQ(aes256gcm_open(key, nonce, sealed.substr(0, 15), aad), std::nullopt);
  // An empty text seals to just the tag and opens to an empty string, which differs from nullopt,
  // the sign of failure.
  EXPECT_EQ(aes256gcm_open(key, nonce, aes256gcm_seal(key, nonce, "")), "");
  EXPECT_THROW(aes256gcm_seal(key.substr(1), nonce, plain), std::invalid_argument);
}

}  // namespace
}  // namespace morvat::crypto
