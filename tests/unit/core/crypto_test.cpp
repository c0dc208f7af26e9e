#include "core/crypto.hpp"

#include <gtest/gtest.h>

#include <system_error>

#include "support/temp_dir.hpp"

namespace morvat::crypto {
namespace {

TEST(Crypto, DigestsMatchPublishedVectors) {
  struct Case {
    std::string input, sha256, sha1;
  };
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
    EXPECT_EQ(sha256(c.input).size(), 32u);
    EXPECT_EQ(sha1(c.input).size(), 20u);
  }
}

TEST(Crypto, HmacSha256Rfc4231) {
  EXPECT_EQ(hmac_sha256_hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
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
  h.update(data.substr(0, 1));
  h.update("");
  h.update(data.substr(1, 65535));
  h.update(data.substr(65536));
  EXPECT_EQ(h.hex_digest(), sha256_hex(data));

  test::TempDir dir;
  EXPECT_EQ(sha256_file_hex(dir.write("big.bin", data)), sha256_hex(data));
  EXPECT_EQ(sha256_file_hex(dir.write("empty.bin", "")), sha256_hex(""));
  EXPECT_THROW(sha256_file_hex(dir / "missing.bin"), std::system_error);
}

TEST(Crypto, ToHexIsLowerCaseAndKeepsNulBytes) {
  EXPECT_EQ(to_hex(std::string("\x00\xff\x10\xab", 4)), "00ff10ab");
  EXPECT_EQ(to_hex(""), "");
}

}  // namespace
}  // namespace morvat::crypto
