#include "core/base64.hpp"

#include <gtest/gtest.h>

namespace morvat::base64 {
namespace {

TEST(Base64, EncodesRfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(encode(plain), coded);
    EXPECT_EQ(decode_strict(coded), plain);
    EXPECT_EQ(decode_lenient(coded), plain);
  }
  EXPECT_EQ(encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(encode_urlsafe("\xfb\xff"), "-_8=");
}

TEST(Base64, EveryByteRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t cut = 0; cut < 4; ++cut) {
    std::string data = all.substr(cut);
    EXPECT_EQ(decode_strict(encode(data)), data);
    EXPECT_EQ(decode_urlsafe(encode_urlsafe(data)), data);
  }
}

TEST(Base64, StrictDecoding) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"", ""},
      {"YQ", std::nullopt},        // padding missing
      {"YQ=", std::nullopt},       // padding short
      {"Y===", std::nullopt},      // too much padding
      {"Y Q==", std::nullopt},     // white space
      {"YQ==YQ==", std::nullopt},  // padding inside
      {"-_8=", std::nullopt},      // URL-safe alphabet
      {"YWJj\n", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(decode_strict(text), expected) << text;
}

TEST(Base64, LenientDecodingSkipsForeignCharactersButChecksPadding) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"YQ==", "a"},
      {"Y Q = =", "a"},
      {"YWJj\r\nZGVm", "abcdef"},
      {"data:YWJj", "u\xab" "Zabc"},  // ':' is skipped, "data" is alphabet
      {"!!!", ""},
      {"=YWJj", "abc"},           // '=' before two data characters is ignored
      {"YQ==YQ==", "a"},          // a complete pad sequence ends the input
      {"Y=Q==", "a"},
      {"YQ", std::nullopt},       // missing padding
      {"YWI", std::nullopt},
      {"YQ=", std::nullopt},      // padding short
      {"Y=Q=", std::nullopt},
      {"Y", std::nullopt},        // one dangling character
      {"YWJjZ", std::nullopt},
      {"Y\xc3\xa9Q==", "a"},      // non-ASCII bytes are skipped too
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(decode_lenient(text), expected) << text;
}

TEST(Base64, UrlSafeDecodingAcceptsBothAlphabets) {
  EXPECT_EQ(decode_urlsafe("-_8="), "\xfb\xff");
  EXPECT_EQ(decode_urlsafe("+/8="), "\xfb\xff");
  EXPECT_EQ(decode_urlsafe("-_8"), std::nullopt);
}

}  // namespace
}  // namespace morvat::base64
