/*
 * Checks the guessing of content types from file names and the adding of a charset to text types.
 * The two are separate steps: a guess is returned bare, and with_text_charset completes it for a
 * header.
 */
#include <gtest/gtest.h>

#include "http/mime.hpp"

namespace morvat::http {
namespace {

// Only the part after the last slash or backslash counts, and letter case does not matter. An
// unknown extension gives an empty string, so a caller can try another source.
TEST(Mime, GuessesFromTheLastSegmentsExtension) {
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"index.html", "text/html"},
      {"Photo.JPEG", "image/jpeg"},
      {"app.js", "text/javascript"},
      {"icon.ico", "image/vnd.microsoft.icon"},
      {"chair.glb", "model/gltf-binary"},
      {"clip.mov", "video/quicktime"},
      {"voice.wav", "audio/x-wav"},
      {"font.woff2", "font/woff2"},
      {"C:\\renders\\shot.PNG", "image/png"},
      {"a.b/readme", ""},         // a dot in a folder name is no extension
      {".png", ""},               // a name that only begins with a dot
      {"..png", ""},
      {"archive.", ""},
      {"a.png?x=1", ""},          // a query is not removed first
      {"model.unknownext", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guess_content_type(c.name), c.type) << c.name;
  }
  // This variant replaces an empty guess with text/plain, still without a charset.
  EXPECT_EQ(content_type_for_name("model.unknownext"), "text/plain");
  EXPECT_EQ(content_type_for_name("a.svg"), "image/svg+xml");
}

// The type and the parameter name are matched without regard to case, but the text passes through
// unchanged.
TEST(Mime, TextTypesGetACharsetUnlessTheyNameOne) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"text/html", "text/html; charset=utf-8"},
      {"TEXT/CSS", "TEXT/CSS; charset=utf-8"},
      {"text/plain; charset=latin-1", "text/plain; charset=latin-1"},
      {"text/csv;Charset=UTF-8", "text/csv;Charset=UTF-8"},
      {"application/json", "application/json"},
      {"image/svg+xml", "image/svg+xml"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(with_text_charset(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace morvat::http
