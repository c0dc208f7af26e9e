// HTML character references and strict GB18030.
#include <gtest/gtest.h>

#include "core/gb18030.hpp"
#include "core/text.hpp"

namespace morvat::text {
namespace {

// Unescaping makes one pass and does not rescan its output: "&amp;amp;" yields "&amp;", not "&". A
// legacy name may match as a prefix, so "&notit;" becomes the not sign followed by "it;". Zero,
// surrogates and numbers too large for a code point give U+FFFD, while &#1; and &#xFFFF; vanish.
TEST(HtmlUnescape, NamedNumericLegacyAndBrokenReferences) {
  const std::pair<const char*, const char*> cases[] = {
      {"no references", "no references"},
      {"&lt;b&gt; &amp;amp;", "<b> &amp;"},
      {"&AElig;&aelig;", "\xC3\x86\xC3\xA6"},
      {"&NotEqualTilde;", "\xE2\x89\x82\xCC\xB8"},                   // two code points
      {"&amp &ampx &notit; &notin;", "& &x \xC2\xACit; \xE2\x88\x89"},  // legacy names without ";"
      {"&unknown; &;", "&unknown; &;"},
      {"&#60;&#x3C;&#X3c &#0060", "<<< <"},
      {"&#0; &#xD800; &#x110000; &#99999999999999999999;", "\xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD"},
      {"&#128;&#x9F;&#129;", "\xE2\x82\xAC\xC5\xB8\xC2\x81"},        // Windows-1252, and 0x81 itself
      {"a&#1;b&#xFFFF;c&#13;", "abc\r"},
      {"&# &#x &#xg &", "&# &#x &#xg &"},
      {"&#x4E2D;&#25991;", "\xE4\xB8\xAD\xE6\x96\x87"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(html_unescape(in), want) << in;
}

TEST(DecodeGb18030, StrictDecoding) {
  // "中文" in GBK, a four-byte sequence (U+00A5 is 81 30 84 36), and plain ASCII.
  EXPECT_EQ(decode_gb18030("\xD6\xD0\xCE\xC4"), "\xE4\xB8\xAD\xE6\x96\x87");
  // By the standard's linear index this is (0x84 - 0x81) * 10 + 6 = 36, which its range table maps
  // to U+00A5.
  EXPECT_EQ(decode_gb18030(std::string("\x81\x30\x84\x36", 4)), "\xC2\xA5");
  EXPECT_EQ(decode_gb18030("plain"), "plain");
  // Empty input succeeds with an empty string, so emptiness does not signal failure; only nullopt
  // does.
  EXPECT_EQ(decode_gb18030(""), "");
  EXPECT_EQ(decode_gb18030("\xD6"), std::nullopt);          // cut at the end
  EXPECT_EQ(decode_gb18030("\xD6\x20"), std::nullopt);      // bad trail byte
  EXPECT_EQ(decode_gb18030("\xFF\xFF"), std::nullopt);
}

TEST(DecodeGb18030, LenientDecodingReplacesEachBadByte) {
  EXPECT_EQ(decode_gb18030_lenient("\xD6\xD0\xCE\xC4"), "\xE4\xB8\xAD\xE6\x96\x87");
  // Only the lead byte is replaced. Scanning resumes at the next byte, so the space that was no
  // valid trail byte survives.
  EXPECT_EQ(decode_gb18030_lenient("a\xD6\x20" "b"), "a\xEF\xBF\xBD b");
  // Two bad bytes give two marks, and the decoder is back in step for the valid pair after them.
  EXPECT_EQ(decode_gb18030_lenient("\xFF\xFF\xD6\xD0"), "\xEF\xBF\xBD\xEF\xBF\xBD\xE4\xB8\xAD");
  EXPECT_EQ(decode_gb18030_lenient("x\xD6"), "x\xEF\xBF\xBD");
}

}  // namespace
}  // namespace morvat::text
