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

// Long texts are decoded in runs of whole quads; line breaks, a quad split by foreign bytes and
// the size limit must act as they do character by character.
TEST(Base64, LongTextsAcrossRunsAndTheLimit) {
  std::string data;
  for (std::size_t i = 0; i < 100000; ++i) data.push_back(static_cast<char>((i * 7919 + i / 251) & 0xff));
  const std::string coded = encode(data);
  std::string wrapped;
  for (std::size_t i = 0; i < coded.size(); i += 75) wrapped += coded.substr(i, 75) + "\r\n";
  EXPECT_EQ(decode_strict(coded), data);
  EXPECT_EQ(decode_lenient(wrapped), data);
  EXPECT_EQ(decode_urlsafe(encode_urlsafe(data)), data);
  EXPECT_EQ(decode_lenient(coded.substr(0, coded.size() - 1)), std::nullopt);
  const struct {
    std::size_t max_bytes;
    bool too_large;
  } limits[] = {{data.size(), false}, {data.size() - 1, true}, {5000, true}, {0, true}};
  for (const auto& [max_bytes, expected] : limits) {
    bool too_large = false;
    const auto out = decode_lenient(wrapped, max_bytes, too_large);
    EXPECT_EQ(too_large, expected) << max_bytes;
    EXPECT_EQ(out.has_value(), !expected) << max_bytes;
  }
}

TEST(Base64, UrlSafeDecodingAcceptsBothAlphabets) {
  EXPECT_EQ(decode_urlsafe("-_8="), "\xfb\xff");
  EXPECT_EQ(decode_urlsafe("+/8="), "\xfb\xff");
  EXPECT_EQ(decode_urlsafe("-_8"), std::nullopt);
}

}  // namespace
}  // namespace morvat::base64
